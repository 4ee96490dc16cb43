/*
 * Turns button presses, pane lines and first pictures into timed spans, and the spans into
 * percentiles per button. pressed() opens a span, lines() collects text until clicked() ends the
 * click and decides what the span still waits for; afterwards lines() fills in callbacks, while
 * tick() flags overdue ones and asks for pictures. They share inClick_, the index of the span
 * whose click is in progress, or -1. Times must come from one clock, and a time of 0 in a span
 * means not yet happened.
 */
#include "action_spans.h"

#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <vector>

namespace {

// The line each button's result callback writes, by the state its click
// left; the view its first picture lands in. The screen panel's lines do
// not reach the pane, so its subscription is known by its picture alone.
struct Expectation {
    const char *button;
    const char *whenChecked;
    const char *whenUnchecked;
    int view; // 0 local camera, 1 remote camera, 2 remote screen
};
const Expectation kExpectations[] = {
    {"btn_engInit", "\"Engine 初始化 \"", nullptr, -1},
    {"btn_engUninit", "\"Engine 被释放 \"", nullptr, -1},
    {"btn_roomJoin", "\" 加入：\"", nullptr, -1},
    {"btn_audio_openMicrophone_un", "\" 本地音频打开：\"", "\" 本地音频关闭：\"", -1},
    {"btn_video_publishLocal_un", "\" 本地摄像头打开：\"", "\" 本地摄像头关闭：\"", -1},
    {"btn_video_subscribeRemote_un", "\" 远端摄像头订阅：\"", "\" 远端摄像头取消订阅：\"", 1},
    {"btn_video_attachRemote_un", nullptr, nullptr, 1},
    {"btn_video_previewLocal_un", nullptr, nullptr, 0},
    {"btn_screen_subscribe", nullptr, nullptr, 2},
};

// The first line that decides wins: "failed, ret=7" gives 7, a line with "成功" gives 0, and -1
// means neither was found.
int immediateOf(const QStringList &lines)
{
    static const QRegularExpression failed(QStringLiteral("failed, ret=(-?\\d+)"));
    for (const QString &line : lines) {
        const auto m = failed.match(line);
        if (m.hasMatch())
            return m.captured(1).toInt();
        if (line.contains(QStringLiteral("成功")))
            return 0;
    }
    return -1;
}

double rank(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    // Picks a measured sample without interpolating: of 4 values, q 0.5 gives index 2, the third
    // smallest. The min keeps the index inside the list.
    const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

} // namespace

void ActionSpans::pressed(const QString &button, const QString &caption, uint64_t nowUs)
{
    if (spans_.size() >= kMaxSpans)
        spans_.removeFirst();
    ActionSpan s;
    s.button = button;
    s.caption = caption;
    s.pressUs = nowUs;
    spans_.append(s);
    // Set after removeFirst() has shifted the indices, so that it points at the new span.
    inClick_ = spans_.size() - 1;
    clickLines_.clear();
}

void ActionSpans::clicked(const QString &button, bool checked, uint64_t nowUs)
{
    // A click that does not belong to the span in progress changes nothing.
    if (inClick_ < 0 || spans_[inClick_].button != button)
        return;
    ActionSpan &s = spans_[inClick_];
    s.returnedUs = nowUs;
    s.immediate = immediateOf(clickLines_);
    for (const Expectation &e : kExpectations) {
        if (button != QLatin1String(e.button))
            continue;
        const char *line = checked ? e.whenChecked : e.whenUnchecked;
        // A call refused at once is answered by nothing else.
        if (line && s.immediate <= 0)
            s.expect = QString::fromUtf8(line);
        // Only what starts a stream has a picture as its effect.
        if (checked && s.immediate <= 0)
            s.view = e.view;
    }
    inClick_ = -1;
    clickLines_.clear();
}

void ActionSpans::lines(const QStringList &texts, uint64_t nowUs)
{
    // Within a click the lines serve only to read the immediate result; none is matched as a
    // callback.
    if (inClick_ >= 0) {
        clickLines_ += texts;
        return;
    }
    for (const QString &text : texts) {
        // The oldest span waiting for this line takes it.
        for (ActionSpan &s : spans_) {
            // Answered and missing spans are passed over: with two joins waiting, the first line
            // goes to the earlier press and the second to the later.
            if (s.expect.isEmpty() || s.callbackUs || s.missing || !text.contains(s.expect))
                continue;
            s.callbackUs = nowUs;
            break;
        }
    }
}

void ActionSpans::tick(uint64_t nowUs, const std::function<uint64_t(int, uint64_t)> &firstPicture)
{
    for (ActionSpan &s : spans_) {
        // The time runs from the press but is judged only once the click has returned; exactly
        // 10,000,000 us is still in time.
        if (!s.expect.isEmpty() && !s.callbackUs && !s.missing && s.returnedUs &&
            nowUs - s.pressUs > kCallbackTimeoutUs)
            s.missing = true;
        // An answer of 0 leaves the effect open, and the next tick asks again.
        if (s.view >= 0 && !s.effectUs && s.returnedUs && firstPicture)
            s.effectUs = firstPicture(s.view, s.pressUs);
    }
}

int ActionSpans::missingCount() const
{
    return int(
        std::count_if(spans_.begin(), spans_.end(), [](const ActionSpan &s) { return s.missing; }));
}

QVector<ActionSpans::Figures> ActionSpans::figures() const
{
    std::map<QString, std::pair<std::vector<double>, std::vector<double>>> by;
    QMap<QString, int> counts;
    for (const ActionSpan &s : spans_) {
        ++counts[s.button];
        auto &lists = by[s.button];
        // A span still waiting, or missing, gives 0 and adds no sample, though its press is
        // counted. Pressed at 1,000,000 us and called back at 1,250,000 us, it adds 250 ms.
        const uint64_t result = s.callbackUs ? s.callbackUs : s.expect.isEmpty() ? s.returnedUs : 0;
        if (result)
            lists.first.push_back(double(result - s.pressUs) / 1000.0);
        if (s.effectUs)
            lists.second.push_back(double(s.effectUs - s.pressUs) / 1000.0);
    }
    QVector<Figures> out;
    for (const auto &entry : by) {
        Figures f;
        f.button = entry.first;
        f.count = counts.value(entry.first);
        f.resultP50 = rank(entry.second.first, 0.5);
        f.resultP95 = rank(entry.second.first, 0.95);
        f.effectP50 = rank(entry.second.second, 0.5);
        f.effectP95 = rank(entry.second.second, 0.95);
        out.append(f);
    }
    return out;
}
