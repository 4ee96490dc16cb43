#ifndef ACTION_SPANS_H
#define ACTION_SPANS_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

// Each press of a button of the console as a span: the press, the call's
// immediate result (the line the panel writes before the click returns),
// its result callback (the line the panel writes when the engine answers)
// and the first picture in the view the action feeds, where there is one.
struct ActionSpan {
    QString button;  // the button's object name
    QString caption; // what it read when pressed
    uint64_t pressUs = 0, returnedUs = 0;
    int immediate = -1; // 0 success, the code, or -1 when no result line was seen
    QString expect;     // the text of the result line waited for; empty: none comes
    uint64_t callbackUs = 0;
    bool missing = false; // no result within kCallbackTimeoutUs
    int view = -1;        // the view whose first picture is its effect; -1: none
    uint64_t effectUs = 0;
};

class ActionSpans
{
public:
    static constexpr uint64_t kCallbackTimeoutUs = 10000000;

    // A button was pressed (before its click is handled).
    void pressed(const QString &button, const QString &caption, uint64_t nowUs);
    // Its click was handled: the engine call has returned. `checked` is the
    // state the click left.
    void clicked(const QString &button, bool checked, uint64_t nowUs);
    // Lines shown in the pane, at `nowUs`.
    void lines(const QStringList &texts, uint64_t nowUs);
    // Flags late callbacks and asks `firstPicture(view, afterUs)` for effects.
    void tick(uint64_t nowUs, const std::function<uint64_t(int, uint64_t)> &firstPicture);

    const QVector<ActionSpan> &spans() const { return spans_; }
    int missingCount() const;
    struct Figures {
        QString button;
        int count = 0;
        // Milliseconds; -1 when there is no such sample.
        double resultP50 = -1, resultP95 = -1, effectP50 = -1, effectP95 = -1;
    };
    // Per button: press to result (the callback, or the call's return when
    // none comes) and press to effect, over the session.
    QVector<Figures> figures() const;

    static constexpr int kMaxSpans = 100000;

private:
    QVector<ActionSpan> spans_;
    int inClick_ = -1;
    QStringList clickLines_;
};

#endif
