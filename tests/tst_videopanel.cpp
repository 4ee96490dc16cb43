/*
 * Drives the video panel through its own widgets and engine callbacks, with the engine requests
 * replaced by a recorder. A test attaches the panel, selects a row, clicks buttons, and feeds
 * results or notifications, often from a second thread as the engine would. It then compares three
 * things: the ordered request strings in calls, the text captured from the log pane, and the
 * captions, check marks and current ids the panel shows. Work posted from another thread takes
 * effect when the GUI event loop runs, so those tests wait with QTRY_COMPARE or waitFor before
 * checking.
 */
#include <QComboBox>
#include <QIntValidator>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVector3D>
#include <QtTest>

#include <qcustomplot.h>

#include <thread>

#include "com_video.h"
#include "control/standin_control.h"
#include "log2ui.h"
#include "testsupport.h"

using namespace orvo;
using namespace orvo::lyn;

namespace {

// A video binding that records every engine request; no engine.
class RecordingVideo : public Com_Video
{
public:
    // While the base constructor runs, virtual calls still reach Com_Video's own versions. The
    // overrides below take effect once it has finished, with attached still false.
    explicit RecordingVideo(QWidget *parent = nullptr) : Com_Video(parent) {}

    // Gives nullptr for a wrong name or type, and most callers use the result unchecked, so a
    // widget renamed in the form crashes the test instead of failing a comparison.
    template <typename T> T *w(const char *name) { return findChild<T *>(name); }

    void updateLocalCameras() override
    {
        if (!attached)
            return;
        // The base version runs first, so the two fake cameras are added after whatever it does to
        // the list. Tests rely on row 0 being me#cam0 and row 1 being me#cam1.
        Com_Video::updateLocalCameras();
        QListWidgetAddItem(w<QListWidget>("lst_video_localCameras"), "Cam A", "me#cam0");
        QListWidgetAddItem(w<QListWidget>("lst_video_localCameras"), "Cam B", "me#cam1");
    }
    void updateRemotePublishedCameras() override
    {
        if (!attached)
            return;
        Com_Video::updateRemotePublishedCameras();
    }
    void fillResolutions() override
    {
        if (!attached)
            return;
        Com_Video::fillResolutions();
        // The item data packs width, height and frame rate into one vector. Publishing with index
        // 1 must therefore request 320x240 at 15.
        auto *box = w<QComboBox>("cbo_video_resolutions");
        box->addItem("640x480 30", QVector3D(640, 480, 30));
        box->addItem("320x240 15", QVector3D(320, 240, 15));
    }
    bool isAttach() override { return attached; }
    bool api_engineSetOption(EngineOption, void *) override { return true; }
    // A prefix test: searching backwards from position 0 can match nowhere but at the start.
    // "me#cam0" is our own device, "bob#cam0" is not.
    bool api_isSelfDevice(const DeviceId &id) override { return id.rfind("me#", 0) == 0; }
    Result api_attachRender(const DeviceId &id, IVideoView *view) override
    {
        // The view is written as a label, since its address differs from run to run. An empty id
        // leaves two colons side by side, as in "attachRender::remote".
        calls << QString("attachRender:%1:%2").arg(id.c_str()).arg(viewName(view));
        return renderResult;
    }
    Result api_detachRender(const DeviceId &id) override
    {
        calls << QString("detachRender:%1").arg(id.c_str());
        return renderResult;
    }
    // Detaching by view is recorded under a different word than detaching by id, so a test can
    // tell which of the two requests the panel made. This one succeeds whatever renderResult says.
    Result api_detachRender_1(IVideoView *view) override
    {
        calls << QString("detachRenderView:%1").arg(viewName(view));
        return 0;
    }
    Result api_subscribe(const DeviceId &id) override
    {
        calls << QString("subscribe:%1").arg(id.c_str());
        return subscribeResult;
    }
    Result api_unsubscribe(const DeviceId &id) override
    {
        calls << QString("unsubscribe:%1").arg(id.c_str());
        return 0;
    }
    Result api_muteLocalCamera(const DeviceId &id) override
    {
        calls << QString("mute:%1").arg(id.c_str());
        return 0;
    }
    Result api_unmuteLocalCamera(const DeviceId &id) override
    {
        calls << QString("unmute:%1").arg(id.c_str());
        return 0;
    }
    Result api_publishLocalCamera(const Camera &camera) override
    {
        // Records the main stream's capability and codec as the panel filled them in, so the test
        // sees what was really requested and not what the combo boxes show.
        const CameraCapability &cap = camera.publishedQualities.mainStreamCap;
        calls << QString("publish:%1:%2x%3@%4:codec%5")
                     .arg(camera.id.c_str())
                     .arg(cap.width)
                     .arg(cap.height)
                     .arg(cap.maxFPS)
                     .arg(standin::control::streamCodec(camera.publishedQualities, stream_main));
        return publishResult;
    }
    Result api_unpublishLocalCamera() override
    {
        calls << "unpublish";
        return 0;
    }
    Result api_previewLocalCamera(const DeviceId &id) override
    {
        calls << QString("preview:%1").arg(id.c_str());
        return previewResult;
    }
    Result api_unpreviewLocalCamera() override
    {
        calls << "unpreview";
        return 0;
    }
    Result api_setVideoBitrate(const DeviceId &id, int min, int max) override
    {
        // Minimum and maximum are in bits per second. The 50 in the edit field becomes 50 * 8 *
        // 1000 = 400000 for both.
        calls << QString("bitrate:%1:%2-%3").arg(id.c_str()).arg(min).arg(max);
        return 0;
    }
    Result api_changeCapability(const DeviceId &id, const CameraCapability &cap) override
    {
        calls << QString("capability:%1:%2x%3@%4")
                     .arg(id.c_str())
                     .arg(cap.width)
                     .arg(cap.height)
                     .arg(cap.maxFPS);
        return 0;
    }
    void api_switchIndexvideo(const DeviceId &id) override
    {
        // Unlike the other recorders, this one is silent while detached, so selection changes
        // outside a room leave no trace in calls.
        if (attached)
            calls << QString("defaultCamera:%1").arg(id.c_str());
    }
    const MediaStats &getMediaStats() override { return stats; }
    Camera api_getCamera(const DeviceId &id) override
    {
        Camera camera;
        camera.id = id;
        camera.name = "Cam";
        return camera;
    }

    QString viewName(IVideoView *view) const
    {
        // Compares against the views the base class holds; "other" in a recorded request means the
        // panel passed something that is neither of them.
        return view == localview_ ? "local" : view == remoteview_ ? "remote" : "other";
    }
    QString localId() const { return QString::fromStdString(curLocalId_); }
    QString remoteId() const { return QString::fromStdString(curRemoteId_); }

    // Stands for being in a room. It starts false, and a test has to set it before onAttach, as
    // attach() does, because the overrides above read it.
    bool attached = false;
    // The codes the recorder hands back for the next requests. The panel reports 0 as success and
    // other values as "failed, ret=N".
    Result previewResult = 0;
    Result publishResult = 0;
    Result subscribeResult = 0;
    Result renderResult = 0;
    MediaStats stats;
    // Requests in the order they were made. Selecting a camera adds an entry too, so tests clear
    // the list after their setup steps and before the action under test.
    QStringList calls;
};

Camera camera(const char *id, const char *name)
{
    Camera c;
    c.id = id;
    c.name = name;
    return c;
}

// The captions and log texts contain Chinese, so literals have to be decoded as UTF-8 before they
// are compared.
QString q(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

class TestVideoPanel : public QObject
{
    Q_OBJECT

private:
    RecordingVideo *panel = nullptr;
    PaneCapture *pane = nullptr;

    QPushButton *button(const char *name) { return panel->w<QPushButton>(name); }
    QListWidget *list(const char *name) { return panel->w<QListWidget>(name); }

    void attach()
    {
        // Set first: the list and resolution overrides return early while this is false, and the
        // camera list would stay empty after onAttach.
        panel->attached = true;
        panel->onAttach();
    }
    // Goes through the list widget, so the panel reacts as it does to a user's selection.
    // Selecting the row that is already current changes nothing and records nothing.
    void selectLocal(int row) { list("lst_video_localCameras")->setCurrentRow(row); }
    // Remote cameras from another member, as the engine announces them.
    void announceRemote(const char *id, const char *name = "Remote cam")
    {
        panel->onPublishCameraNotify(camera(id, name));
    }

private slots:
    void init()
    {
        // The pane is created before the panel and deleted after it, so output from the panel's
        // constructor and destructor still finds a capture in place.
        pane = new PaneCapture;
        panel = new RecordingVideo;
    }
    void cleanup()
    {
        delete panel;
        delete pane;
    }

    void constructionLeavesControlsDisabled()
    {
        const char *disabled[] = {"btn_video_previewLocal_un", "btn_video_publishLocal_un",
                                  "btn_video_muteLocal_un",    "btn_video_subscribeRemote_un",
                                  "btn_video_attachRemote_un", "btn_video_setBitrate",
                                  "btn_video_showBitrates"};
        for (const char *name : disabled)
            QVERIFY2(!button(name)->isEnabled(), name);
        // The resolution switch is the exception: it is enabled even before attaching, so its
        // handler has to cope with there being no current camera.
        QVERIFY(button("btn_video_changeCapbility")->isEnabled());
        QVERIFY(!panel->w<QComboBox>("cbo_video_codecs")->isEnabled());
        QCOMPARE(panel->objectName(), QString("Use_Video"));

        auto *codecs = panel->w<QComboBox>("cbo_video_codecs");
        QCOMPARE(codecs->count(), 3);
        const QStringList texts{"H264", "VP8", "H265"};
        const QList<int> data{codec_h264, codec_vp8, codec_h265};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(codecs->itemText(i), texts[i]);
            QCOMPARE(codecs->itemData(i).toInt(), data[i]);
        }
        QCOMPARE(codecs->currentIndex(), 0);

        auto *edit = panel->w<QLineEdit>("edt_video_bitrate");
        QCOMPARE(edit->text(), QString("50"));
        auto *validator = qobject_cast<const QIntValidator *>(edit->validator());
        QVERIFY(validator);
        QCOMPARE(validator->bottom(), 10);
        // The validator limits the field to 10 to 800 KBps; the starting text of 50 lies inside
        // that range.
        QCOMPARE(validator->top(), 800);

        attach();
        QVERIFY(button("btn_video_previewLocal_un")->isEnabled());
        QCOMPARE(list("lst_video_localCameras")->count(), 2);
        // Attaching fills the camera list but selects nothing, and resolutions are filled in when
        // a camera is selected.
        QCOMPARE(panel->w<QComboBox>("cbo_video_resolutions")->count(), 0);
    }

    void previewWithoutSelectionDoesNothing()
    {
        attach();
        button("btn_video_previewLocal_un")->click();
        // The id after "selfId = " is empty here, which is why the line ends in spaces.
        QCOMPARE(pane->lines(), QStringList{"selfId =  "});
        QVERIFY(panel->calls.isEmpty());
        // A click flips a checkable button before the panel's handler can refuse, so the panel has
        // to set both check mark and caption back.
        QVERIFY(!button("btn_video_previewLocal_un")->isChecked());
        QCOMPARE(button("btn_video_previewLocal_un")->text(), q("预览"));
    }

    void previewResult_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("resultText");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("current");
        QTest::newRow("accepted") << 0 << q("\"成功\"") << q("取消预览") << "me#cam1";
        QTest::newRow("refused") << -3 << q("\"failed, ret=-3\"") << q("预览") << "";
    }
    void previewResult()
    {
        QFETCH(int, result);
        QFETCH(QString, resultText);
        QFETCH(QString, caption);
        QFETCH(QString, current);
        attach();
        selectLocal(1);
        panel->previewResult = result;
        // Selecting the row has already recorded a defaultCamera request; without this the
        // comparison below would see two entries.
        panel->calls.clear();
        pane->clear();

        button("btn_video_previewLocal_un")->click();
        QCOMPARE(panel->calls, QStringList{"preview:me#cam1"});
        // The selection is logged before the engine is asked, so that line appears whether the
        // preview is accepted or refused.
        QCOMPARE(pane->lines(), (QStringList{"selfId =  me#cam1",
                                             q("\"---- Video \" \" 预览视频 \" ") + resultText}));
        QCOMPARE(button("btn_video_previewLocal_un")->isChecked(), result == 0);
        QCOMPARE(button("btn_video_previewLocal_un")->text(), caption);
        // A refused preview makes no camera current: pause and bitrate have
        // nothing to act on.
        QCOMPARE(panel->localId(), current);
    }

    void selectingACameraFillsResolutionsAndSetsTheDefault()
    {
        selectLocal(-1);
        attach();
        panel->calls.clear();
        // Row 1 is chosen so that an implementation which sent the first camera's id, or the row
        // number, would fail the comparison below.
        selectLocal(1);
        QCOMPARE(panel->w<QComboBox>("cbo_video_resolutions")->count(), 2);
        // The engine is told the id the selected item holds.
        QCOMPARE(panel->calls, QStringList{"defaultCamera:me#cam1"});
    }

    void publishThenConfirmationAttachesAndAppliesBitrate()
    {
        attach();
        selectLocal(0);
        panel->w<QComboBox>("cbo_video_codecs")->setCurrentIndex(1);
        panel->w<QComboBox>("cbo_video_resolutions")->setCurrentIndex(1);
        panel->calls.clear();
        pane->clear();

        button("btn_video_publishLocal_un")->click();
        // Index 1 in both boxes gives VP8 and 320x240 at 15. Nothing about rendering or bitrate
        // goes out yet: those wait for the engine's confirmation.
        QCOMPARE(panel->calls, QStringList{"publish:me#cam0:320x240@15:codec0"});
        QCOMPARE(button("btn_video_publishLocal_un")->text(), q("取消发布"));
        auto *timer = panel->findChild<Dlg_VideoBitrates *>()->findChild<QTimer *>();
        // The graph starts with the click and does not wait for the confirmation, which is why a
        // failed confirmation has to stop it again.
        QVERIFY(timer->isActive());

        // The engine confirms from one of its own threads.
        std::thread([this] { panel->onPublishLocalResult(0, "me#cam0"); }).join();
        // The thread has been joined, but its callback merely queued work for the GUI thread. This
        // macro runs the event loop until the publish request has been followed by two more.
        QTRY_COMPARE(panel->calls.size(), 3);
        // Skips the publish request checked above. The local view is attached before the bitrate
        // is set.
        QCOMPARE(panel->calls.mid(1),
                 (QStringList{"attachRender:me#cam0:local", "bitrate:me#cam0:400000-400000"}));
        QCOMPARE(pane->lines().mid(2),
                 (QStringList{q("\"---- Video \" \" 本地摄像头打开：\" \"成功\""),
                              // The bare item " KBps" keeps its own leading space.
                              q("\"---- Video \" \" 设置本地视频码率：\" 50  KBps")}));
        QVERIFY(pane->allOnGuiThread());
        auto *plot = panel->findChild<QCustomPlot *>("vbgraph");
        // The dialog receives the plain 50 KBps as its target, not the 400000 bits per second sent
        // to the engine.
        QCOMPARE(plot->yAxis->range().upper, 50.0);

        button("btn_video_publishLocal_un")->click();
        QVERIFY(!timer->isActive());
        // The camera is dropped on the click itself, before the engine has answered. The local
        // view is detached later, when the result arrives on the next line.
        QCOMPARE(panel->localId(), QString());
        panel->onUnpublishLocalResult(0, "me#cam0");
        // Skips the publish, attach and bitrate requests. The callback was made on the GUI thread
        // this time and is handled at once, so no waiting is needed.
        QCOMPARE(panel->calls.mid(3), (QStringList{"unpublish", "detachRenderView:local"}));

        // A failed confirmation: not published after all. The button offers
        // to publish again, the graph stops, no request goes out.
        button("btn_video_publishLocal_un")->click();
        QVERIFY(timer->isActive());
        panel->calls.clear();
        // Any code other than 0 counts as refusal. The panel has to undo what the click did: check
        // mark, caption, timer and current camera.
        panel->onPublishLocalResult(5, "me#cam0");
        QVERIFY(panel->calls.isEmpty());
        QVERIFY(!button("btn_video_publishLocal_un")->isChecked());
        QCOMPARE(button("btn_video_publishLocal_un")->text(), q("发布"));
        QVERIFY(!timer->isActive());
        QCOMPARE(panel->localId(), QString());
    }

    void resolutionSwitchAlternates()
    {
        attach();
        selectLocal(0);
        panel->w<QComboBox>("cbo_video_resolutions")->setCurrentIndex(0);
        button("btn_video_publishLocal_un")->click();
        panel->calls.clear();
        pane->clear();

        // Three clicks are the fewest that show the switch coming back to its first setting and
        // not merely moving on to a second.
        for (int i = 0; i < 3; ++i)
            button("btn_video_changeCapbility")->click();
        // The bitrate range goes out before the capability on each click. The first click asks for
        // 640x480 although that is already the published size, so the switch does not depend on
        // the resolution in use.
        QCOMPARE(panel->calls,
                 (QStringList{"bitrate:me#cam0:500000-800000", "capability:me#cam0:640x480@30",
                              "bitrate:me#cam0:50000-60000", "capability:me#cam0:160x120@10",
                              "bitrate:me#cam0:500000-800000", "capability:me#cam0:640x480@30"}));
        QCOMPARE(pane->lines(), (QStringList{q("\"---- Video \" \" 更改分辨率：\" 640 x 480"),
                                             q("\"---- Video \" \" 更改分辨率：\" 160 x 120"),
                                             q("\"---- Video \" \" 更改分辨率：\" 640 x 480")}));
    }

    void stoppingPreviewWhilePublishedKeepsTheCamera()
    {
        attach();
        selectLocal(0);
        button("btn_video_publishLocal_un")->click();
        // The first click starts a preview of the camera that is already published, the second
        // stops it. Stopping must not clear the id that the publication still needs.
        button("btn_video_previewLocal_un")->click();
        button("btn_video_previewLocal_un")->click();
        // Still published: pause and bitrate still act on it.
        QCOMPARE(panel->localId(), QString("me#cam0"));
        panel->calls.clear();
        button("btn_video_muteLocal_un")->click();
        QCOMPARE(panel->calls, QStringList{"mute:me#cam0"});

        // Once neither previews nor publishes it, it is forgotten.
        button("btn_video_publishLocal_un")->click();
        QCOMPARE(panel->localId(), QString());
        panel->calls.clear();
        button("btn_video_setBitrate")->click();
        // With no current camera neither button may send a request, not even one with an empty id.
        button("btn_video_changeCapbility")->click();
        QVERIFY(panel->calls.isEmpty());
    }

    void previewAndPublishOfTwoCameras_data()
    {
        QTest::addColumn<bool>("publishFirst");
        QTest::newRow("preview A, then publish B") << false;
        QTest::newRow("publish B, then preview A") << true;
    }
    // Pause, KBps, the resolution switch and the statistics act on the
    // published camera, whichever was previewed meanwhile; with nothing
    // published, on the previewed one.
    void previewAndPublishOfTwoCameras()
    {
        QFETCH(bool, publishFirst);
        attach();
        // Each helper selects its own row first, so the two cameras stay apart: row 0, me#cam0, is
        // previewed and row 1, me#cam1, is published.
        auto preview = [this] {
            selectLocal(0);
            button("btn_video_previewLocal_un")->click();
        };
        auto publish = [this] {
            selectLocal(1);
            button("btn_video_publishLocal_un")->click();
        };
        if (publishFirst) {
            publish();
            preview();
        } else {
            preview();
            publish();
        }
        QVERIFY(button("btn_video_previewLocal_un")->isChecked());
        QVERIFY(button("btn_video_publishLocal_un")->isChecked());
        // Holds in both orders. When the preview comes second, row 0 is the selected one, so the
        // published camera wins over both the latest action and the list selection.
        QCOMPARE(panel->localId(), QString("me#cam1"));
        panel->calls.clear();
        button("btn_video_muteLocal_un")->click();
        button("btn_video_setBitrate")->click();
        button("btn_video_changeCapbility")->click();
        // The resolution switch makes two requests; the comparison stops at the first, its
        // bitrate, as that already names the camera.
        QCOMPARE(panel->calls.mid(0, 3),
                 (QStringList{"mute:me#cam1", "bitrate:me#cam1:400000-400000",
                              "bitrate:me#cam1:500000-800000"}));

        // Unpublished, the previewed camera is the one left to act on.
        button("btn_video_publishLocal_un")->click();
        // The fallback needs the previewed id to be remembered separately while a publication is
        // in front of it.
        QCOMPARE(panel->localId(), QString("me#cam0"));
        panel->calls.clear();
        button("btn_video_setBitrate")->click();
        QCOMPARE(panel->calls, QStringList{"bitrate:me#cam0:400000-400000"});
        button("btn_video_previewLocal_un")->click();
        // Stopping the preview as well leaves nothing current, as neither use of a camera remains.
        QCOMPARE(panel->localId(), QString());
    }

    void publicationFollowsTheEngine_data()
    {
        // The user unpublishes and at once publishes again.
        QTest::addColumn<bool>("republished");
        // What the engine then tells, in its order: "unpublished" (our
        // camera's unpublication) or "result <code>" (the unpublish result).
        QTest::addColumn<QStringList>("engine");
        QTest::addColumn<bool>("published"); // what the panel then shows

        // A camera that goes while published: closed with 2026, then gone.
        QTest::newRow("camera went away")
            << false << QStringList{"result 2026", "unpublished"} << false;
        // The notification answers the first unpublish, not the new publication.
        QTest::newRow("published again before the answer")
            << true << QStringList{"unpublished", "result 0"} << true;
    }
    void publicationFollowsTheEngine()
    {
        QFETCH(bool, republished);
        QFETCH(QStringList, engine);
        QFETCH(bool, published);
        attach();
        selectLocal(0);
        button("btn_video_publishLocal_un")->click();
        panel->onPublishLocalResult(0, "me#cam0");
        auto *timer = panel->findChild<Dlg_VideoBitrates *>()->findChild<QTimer *>();
        // One click unpublishes and the next publishes again, both before the engine has said
        // anything about the first.
        if (republished) {
            button("btn_video_publishLocal_un")->click();
            button("btn_video_publishLocal_un")->click();
        }
        pane->clear();

        // Capturing by reference is sound because join() below ends the thread before these locals
        // go out of scope.
        std::thread([&] {
            for (const QString &event : engine) {
                if (event == "unpublished")
                    panel->onUnpublishCameraNotify(camera("me#cam0", "Cam A"));
                else
                    panel->onUnpublishLocalResult(event.mid(7).toInt(), "me#cam0");
            }
            // Sent last as a marker. Once its line shows up in the pane, the events queued before
            // it have been handled as well, which matters for the row where nothing is expected to
            // change.
            panel->onCameraStatusNotify(ds_ready, "me#cam0");
        }).join();
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 摄像头状态：\" 1")));

        QCOMPARE(button("btn_video_publishLocal_un")->isChecked(), published);
        QCOMPARE(button("btn_video_publishLocal_un")->text(),
                 published ? q("取消发布") : q("发布"));
        QCOMPARE(panel->localId(), published ? QString("me#cam0") : QString());
        // The timer has to follow the publication too; otherwise the graph would go on sampling a
        // camera that is no longer sent.
        QCOMPARE(timer->isActive(), published);
    }

    void pauseAndResume()
    {
        attach();
        selectLocal(0);
        button("btn_video_publishLocal_un")->click();
        panel->calls.clear();
        pane->clear();
        button("btn_video_muteLocal_un")->click();
        // The caption names what the next click will do, so it changes to resume after a pause and
        // back again.
        QCOMPARE(button("btn_video_muteLocal_un")->text(), q("出流"));
        button("btn_video_muteLocal_un")->click();
        QCOMPARE(button("btn_video_muteLocal_un")->text(), q("暂停"));
        QCOMPARE(panel->calls, (QStringList{"mute:me#cam0", "unmute:me#cam0"}));
        QCOMPARE(pane->lines(),
                 (QStringList{q("\"---- Video \" \" 暂停本地视频 \" \"成功\""),
                              q("\"---- Video \" \" 取消暂停本地视频 \" \"成功\"")}));

        // Unpublishing a paused camera ends the pause too: the button says
        // so without a request of its own.
        button("btn_video_muteLocal_un")->click();
        button("btn_video_publishLocal_un")->click();
        QVERIFY(!button("btn_video_muteLocal_un")->isChecked());
        QCOMPARE(button("btn_video_muteLocal_un")->text(), q("暂停"));
        // Skips the first mute and unmute. The pause ends with the publication, so an "unmute"
        // after "unpublish" would be a fault in the panel.
        QCOMPARE(panel->calls.mid(2), (QStringList{"mute:me#cam0", "unpublish"}));
    }

    void remoteListSkipsOwnCamerasAndKeepsDuplicates()
    {
        attach();
        std::thread([this] {
            panel->onPublishCameraNotify(camera("me#cam0", "Mine"));
            panel->onPublishCameraNotify(camera("bob#cam0", "Bob"));
            panel->onPublishCameraNotify(camera("bob#cam0", "Bob"));
        }).join();
        // The log has a line for our own camera as well; the filter applies to the list alone,
        // where two of the three notifications end up.
        QTRY_COMPARE(pane->lines().size(), 3);
        QCOMPARE(pane->lines().first(), q("\"---- Video \" \" 摄像头发布：\" me#cam0"));
        QListWidget *remote = list("lst_video_remotePublishedCameras");
        QCOMPARE(remote->count(), 2);
        QCOMPARE(remote->item(0)->text(), QString("Bob"));
        // The visible text is the camera's name and the id sits in UserRole. Removal has to go by
        // the id, since names need not be unique.
        QCOMPARE(remote->item(1)->data(Qt::UserRole).toString(), QString("bob#cam0"));

        // Not subscribed: only the first of the two rows goes.
        panel->onUnpublishCameraNotify(camera("bob#cam0", "Bob"));
        QCOMPARE(remote->count(), 1);
        QVERIFY(panel->calls.isEmpty());
    }

    void subscribeWithoutSelectionDoesNothing()
    {
        attach();
        pane->clear();
        button("btn_video_subscribeRemote_un")->click();
        // Unlike a preview without a selection, which still logs an empty id, this leaves no line
        // at all.
        QVERIFY(pane->lines().isEmpty());
        QVERIFY(panel->calls.isEmpty());
        QVERIFY(!button("btn_video_subscribeRemote_un")->isChecked());
        QCOMPARE(button("btn_video_subscribeRemote_un")->text(), q("订阅"));
    }

    void renderWithNothingSubscribedUsesEmptyId()
    {
        attach();
        panel->renderResult = 7;
        pane->clear();
        button("btn_video_attachRemote_un")->click();
        // The request is made even without a subscription, with an empty id between the colons.
        // The engine's refusal, 7 here, is what keeps the caption at "render".
        QCOMPARE(panel->calls, QStringList{"attachRender::remote"});
        QCOMPARE(pane->lines(), QStringList{q("\"---- Video \" \" 渲染视频 \" \"failed, ret=7\"")});
        QCOMPARE(button("btn_video_attachRemote_un")->text(), q("渲染"));
    }

    void subscriptionResultAttachesTheRemoteView()
    {
        attach();
        announceRemote("bob#cam0");
        list("lst_video_remotePublishedCameras")->setCurrentRow(0);
        button("btn_video_subscribeRemote_un")->click();
        QCOMPARE(button("btn_video_subscribeRemote_un")->text(), q("取消订阅"));
        // The remote id is set and the caption turned on the click, ahead of the engine's answer.
        // The render button waits for the result.
        QCOMPARE(panel->remoteId(), QString("bob#cam0"));
        auto *render = button("btn_video_attachRemote_un");
        QVERIFY(!render->isChecked());
        std::thread([this] { panel->onSubscribeResult(0, "bob#cam0"); }).join();
        // The subscription's result makes the panel attach the remote view by itself, without a
        // click on the render button.
        QTRY_COMPARE(panel->calls,
                     (QStringList{"subscribe:bob#cam0", "attachRender:bob#cam0:remote"}));
        QVERIFY(pane->contains(q("\"---- Video \" \" 远端摄像头订阅：\" \"成功\"")));
        // The view draws now, and the render button says so.
        QVERIFY(render->isChecked());
        QCOMPARE(render->text(), q("取消渲染"));
        panel->onUnsubscribeResult(0, "bob#cam0");
        // The view is released by its pointer and not by camera id, which is why the recorded word
        // is detachRenderView.
        QCOMPARE(panel->calls.last(), QString("detachRenderView:remote"));
        QVERIFY(!render->isChecked());
        QCOMPARE(render->text(), q("渲染"));

        // A view the engine would not draw into: the button says so too.
        button("btn_video_subscribeRemote_un")->click();
        button("btn_video_subscribeRemote_un")->click();
        // Rendering fails while the subscription itself succeeds, so the two buttons must be able
        // to disagree.
        panel->renderResult = 7;
        panel->onSubscribeResult(0, "bob#cam0");
        QVERIFY(!render->isChecked());
        QCOMPARE(render->text(), q("渲染"));
        panel->renderResult = 0;

        // A failed result: not subscribed, nothing attached, the button
        // offers to subscribe again.
        button("btn_video_subscribeRemote_un")->click();
        button("btn_video_subscribeRemote_un")->click();
        panel->calls.clear();
        std::thread([this] { panel->onSubscribeResult(9, "bob#cam0"); }).join();
        // Waits for the log line because no request is expected: waiting for calls to be empty
        // would succeed at once, before the queued result had been handled.
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 远端摄像头订阅：\" \"failed, ret=9\"")));
        QVERIFY(panel->calls.isEmpty());
        QVERIFY(!button("btn_video_subscribeRemote_un")->isChecked());
        QCOMPARE(button("btn_video_subscribeRemote_un")->text(), q("订阅"));
        // The click had already stored the id, so the failure has to clear it; a later render
        // would otherwise ask for a camera that is not subscribed.
        QCOMPARE(panel->remoteId(), QString());
    }

    void unpublishWhileSubscribedAndRendering()
    {
        attach();
        announceRemote("bob#cam0");
        // A second remote camera shows that the removal below takes the right row and leaves the
        // others alone.
        announceRemote("carol#cam0", "Carol");
        list("lst_video_remotePublishedCameras")->setCurrentRow(0);
        button("btn_video_subscribeRemote_un")->click();
        button("btn_video_attachRemote_un")->click();
        panel->calls.clear();
        pane->clear();

        std::thread([this] { panel->onUnpublishCameraNotify(camera("bob#cam0", "Bob")); }).join();
        QTRY_COMPARE(pane->lines().size(), 3);
        // One request each: showing the buttons reset is not a click.
        QCOMPARE(pane->lines(), (QStringList{q("\"---- Video \" \" 摄像头取消发布：\" bob#cam0"),
                                             q("\"---- Video \" \" 取消渲染视频 \" \"成功\""),
                                             q("\"---- Video \" \" 取消订阅视频 \" \"成功\"")}));
        // Rendering is undone before the subscription it depends on, and both requests carry the
        // id, so it must not be cleared until they have gone out.
        QCOMPARE(panel->calls, (QStringList{"detachRender:bob#cam0", "unsubscribe:bob#cam0"}));
        QListWidget *remote = list("lst_video_remotePublishedCameras");
        QCOMPARE(remote->count(), 1);
        QCOMPARE(remote->item(0)->text(), QString("Carol"));
        QVERIFY(!button("btn_video_subscribeRemote_un")->isChecked());
        QCOMPARE(button("btn_video_subscribeRemote_un")->text(), q("订阅"));
        QCOMPARE(button("btn_video_attachRemote_un")->text(), q("渲染"));
        QCOMPARE(panel->remoteId(), QString());
    }

    void notificationMessages()
    {
        attach();
        std::thread([this] {
            panel->onCameraStatusNotify(ds_published, "me#cam0");
            panel->onCameraDataNotify(3, "desc", "me#cam0");
            panel->onCameraCapabilityNotify("me#cam0", 640, 480, 30);
            // Ids are shown whole: these two differ only after a NUL.
            panel->onPublishCameraNotify(camera("bob#cam0", "Bob"));
            Camera forged;
            // The length is given because a plain literal would end at the NUL: 8 characters, the
            // NUL and 4 more make 13.
            forged.id = std::string("bob#cam0\0evil", 13);
            panel->onPublishCameraNotify(forged);
            panel->onUnpublishCameraNotify(forged);
        }).join();
        // The lines have to appear in the order the thread made the calls. The NUL is shown as an
        // escape, so the longer id cannot pass for bob#cam0 in the log.
        QTRY_COMPARE(pane->lines(),
                     (QStringList{q("\"---- Video \" \" 摄像头状态：\" 2"),
                                  q("\"---- Video \" \" 摄像头数据更新：\" me#cam0"),
                                  q("\"---- Video \" \" onCameraCapabilityNotify\""),
                                  q("\"---- Video \" \" 摄像头发布：\" bob#cam0"),
                                  q("\"---- Video \" \" 摄像头发布：\" bob#cam0\\u0000evil"),
                                  q("\"---- Video \" \" 摄像头取消发布：\" bob#cam0\\u0000evil")}));
    }

    void detachResetsWithoutEngineCalls()
    {
        attach();
        selectLocal(0);
        button("btn_video_previewLocal_un")->click();
        button("btn_video_publishLocal_un")->click();
        auto *timer = panel->findChild<Dlg_VideoBitrates *>()->findChild<QTimer *>();
        QVERIFY(timer->isActive());
        panel->calls.clear();

        // Cleared before onDetach, so the panel resets itself with the module already gone. The
        // preview, publish and mute recorders do not look at this flag, so a stray request from
        // one of them would still show up in calls.
        panel->attached = false;
        panel->onDetach();
        QVERIFY(panel->calls.isEmpty());
        QVERIFY(!timer->isActive());
        QVERIFY(!button("btn_video_publishLocal_un")->isChecked());
        QCOMPARE(button("btn_video_publishLocal_un")->text(), q("发布"));
        QVERIFY(!button("btn_video_publishLocal_un")->isEnabled());
        // The cameras listed were the room's that is gone.
        QCOMPARE(list("lst_video_localCameras")->count(), 0);
        QCOMPARE(list("lst_video_remotePublishedCameras")->count(), 0);
        QCOMPARE(panel->localId(), QString());

        // A confirmation queued before the detach must not reach the module.
        std::thread([this] { panel->onPublishLocalResult(0, "me#cam0"); }).join();
        // The late result is still logged, and that line proves it was handled. The check after it
        // shows that neither a render nor a bitrate request followed.
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 本地摄像头打开：\" \"成功\"")));
        QVERIFY(panel->calls.isEmpty());
    }

    void showBitratesToggles()
    {
        attach();
        button("btn_video_showBitrates")->click();
        auto *dialog = panel->findChild<Dlg_VideoBitrates *>();
        // The dialog is a child of the panel, so it can be found from here and is deleted together
        // with it.
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // Not modal, so the panel stays usable, and the second click below can reach the button
        // while the dialog is open.
        QVERIFY(!dialog->isModal());
        button("btn_video_showBitrates")->click();
        QVERIFY(!dialog->isVisible());
    }
};

int main(int argc, char **argv)
{
    // The views need no native windows here: the binding is a recorder.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a QApplication before the first one is built. The panel is created later, in
    // init(), and not in the test object's constructor.
    QApplication app(argc, argv);
    TestVideoPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videopanel.moc"
