#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVector3D>
#include <QtTest>

#include <qcustomplot.h>

#include <atomic>

#include "control/standin_control.h"
#include "listener_stubs.h"
#include "log2ui.h"
#include "lyn.h"
#include "private_xserver.h"
#include "testsupport.h"
#include "use_video.h"
#include "videoview2.h"
#include "xshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace orvo;
using namespace orvo::lyn;
namespace control = standin::control;

namespace {

const char *kRoom = "video-room";

QString q(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

class TestVideoBinding : public QObject
{
    Q_OBJECT

    enginetest::EngineRec engineListener;
    enginetest::RoomRec roomListener;
    IRoom *room = nullptr;
    Use_Video *panel = nullptr;
    PaneCapture *pane = nullptr;
    Display *display = nullptr;

    QSize windowSize(unsigned long window)
    {
        XSync(display, False);
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display, window, &attrs))
            return QSize();
        return QSize(attrs.width, attrs.height);
    }
    template <typename T> T *w(const char *name) { return panel->findChild<T *>(name); }
    QPushButton *button(const char *name) { return w<QPushButton>(name); }
    QListWidget *localList() { return w<QListWidget>("lst_video_localCameras"); }
    QListWidget *remoteList() { return w<QListWidget>("lst_video_remotePublishedCameras"); }
    CVideoView2 *view(const char *container)
    {
        return w<QWidget>(container)->findChild<CVideoView2 *>();
    }
    String selfUser() { return control::roomState(kRoom).localUserId; }
    QString localId(int row) { return localList()->item(row)->data(Qt::UserRole).toString(); }

    // Selects the local camera at `row` and its 640x480 resolution.
    void chooseCamera(int row)
    {
        localList()->setCurrentRow(row);
        auto *box = w<QComboBox>("cbo_video_resolutions");
        const int index = box->findText("640x480 ", Qt::MatchStartsWith);
        QVERIFY(index >= 0);
        box->setCurrentIndex(index);
    }

private slots:
    void initTestCase()
    {
        display = XOpenDisplay(nullptr);
        QVERIFY(display);
        control::reset();
        QVERIFY(control::loadScenario(R"({"members": [], "loopback": false,
                                          "join_delay_ms": 10})"));
        QCOMPARE(ILYNEngine::Instance()->init(&engineListener, "http://localhost/", "ak", "sk"), 0);
        QTRY_COMPARE(engineListener.initResult.load(), 0);
        CameraCapability cap(640, 480, 30);
        ILYNEngine::Instance()->setOption(eo_camera_capability_default, &cap);
    }
    void cleanupTestCase()
    {
        ILYNEngine::Instance()->uninit();
        XCloseDisplay(display);
    }

    void init()
    {
        room = IRoom::obtain(kRoom);
        QVERIFY(room);
        room->setListener(&roomListener);
        roomListener.joinResult = 1;
        User user;
        user.userId = "tester";
        user.userName = "Tester";
        QCOMPARE(room->join(user, "", nullptr), 0);
        QTRY_COMPARE(roomListener.joinResult.load(), 0);

        pane = new PaneCapture;
        panel = new Use_Video(nullptr);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        panel->onAttach(room);
    }
    void cleanup()
    {
        if (panel)
            panel->onDetach();
        delete panel;
        panel = nullptr;
        delete pane;
        room->setListener(nullptr);
        room->leave(0);
        room->release();
        room = nullptr;
    }

    void attachFillsCameraListsAndResolutions()
    {
        // The engine follows the views' windows once the panel is shown.
        for (const char *box : {"lst_video_localview", "lst_video_remoteview"}) {
            CVideoView2 *v = view(box);
            QTRY_COMPARE(windowSize(v->videoWindow()), v->size());
        }
        QVERIFY(localList()->count() >= 1);
        QVERIFY(button("btn_video_previewLocal_un")->isEnabled());
        chooseCamera(0);
        auto *box = w<QComboBox>("cbo_video_resolutions");
        for (int i = 0; i < box->count(); ++i) {
            const QVector3D v = box->itemData(i).value<QVector3D>();
            QCOMPARE(box->itemText(i),
                     QString::asprintf("%dx%d %d", int(v.x()), int(v.y()), int(v.z())));
        }
        QCOMPARE(QString::fromStdString(control::roomState(kRoom).defaultCamera), localId(0));
        if (localList()->count() > 1) {
            localList()->setCurrentRow(1);
            QCOMPARE(QString::fromStdString(control::roomState(kRoom).defaultCamera), localId(1));
        }
    }

    void previewWithoutSelectionAsksNothing()
    {
        localList()->clearSelection();
        pane->clear();
        button("btn_video_previewLocal_un")->click();
        QCOMPARE(pane->lines(), QStringList{"selfId =  "});
        QVERIFY(!button("btn_video_previewLocal_un")->isChecked());
        QCOMPARE(button("btn_video_previewLocal_un")->text(), q("预览"));
        QCOMPARE(control::roomState(kRoom).previewCamera, String());
    }

    // What a person sees: a moving picture, letterboxed at its 4:3 shape.
    void previewDrawsIntoTheLocalView()
    {
        CVideoView2 *local = view("lst_video_localview");
        QVERIFY(local->getRender());
        chooseCamera(0);
        button("btn_video_previewLocal_un")->click();
        QCOMPARE(button("btn_video_previewLocal_un")->text(), q("取消预览"));
        QCOMPARE(QString::fromStdString(control::roomState(kRoom).previewCamera), localId(0));
        QCOMPARE(QString::fromStdString(control::renderedDevice(local->getRender())), localId(0));

        QTRY_VERIFY(standin::control::framesDrawn(local->getRender()) >= 2);
        const Shot first = grab(display, local->videoWindow());
        QCOMPARE(first.width, 381);
        QCOMPARE(first.height, 201);
        const uint64_t framesAtFirst = standin::control::framesDrawn(local->getRender());
        QTRY_VERIFY(standin::control::framesDrawn(local->getRender()) >= framesAtFirst + 3);
        const Shot second = grab(display, local->videoWindow());
        QVERIFY(first.pixels != second.pixels);
        // 201 px high at 4:3 is 268 px wide: bars of about 56 px either side.
        QVERIFY(second.flat(0, 50));
        QVERIFY(second.flat(331, 381));
        QVERIFY(!second.flat(70, 311));

        // The stream rate, as drawn.
        const int streamFps = standin::control::renderedFps(local->getRender());
        QVERIFY(streamFps > 0);
        QElapsedTimer clock;
        const uint64_t before = standin::control::framesDrawn(local->getRender());
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(standin::control::framesDrawn(local->getRender()) >= before + 60,
                                 30000);
        const double fps =
            (standin::control::framesDrawn(local->getRender()) - before) * 1000.0 / clock.elapsed();
        // A figure for the record; the pane capture swallows qInfo here.
        std::printf("preview: %.1f frames/s drawn for a %d fps stream\n", fps, streamFps);

        button("btn_video_previewLocal_un")->click();
        QCOMPARE(control::roomState(kRoom).previewCamera, String());
    }

    void publishConfirmationAttachesAndAppliesBitrate()
    {
        chooseCamera(0);
        const QString id = localId(0);
        button("btn_video_publishLocal_un")->click();
        QCOMPARE(button("btn_video_publishLocal_un")->text(), q("取消发布"));
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 本地摄像头打开：\" \"成功\"")));
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 设置本地视频码率：\" 50  KBps")));
        QVERIFY(pane->allOnGuiThread());
        const control::RoomState state = control::roomState(kRoom);
        QCOMPARE(QString::fromStdString(state.publishedCamera), id);
        QCOMPARE(state.cameraMinBitrate, 400000);
        QCOMPARE(state.cameraMaxBitrate, 400000);
        CVideoView2 *local = view("lst_video_localview");
        QCOMPARE(QString::fromStdString(control::renderedDevice(local->getRender())), id);
        QCOMPARE(w<QCustomPlot>("vbgraph")->yAxis->range().upper, 50.0);

        // The graph reads the room's statistics of the published camera.
        QTRY_VERIFY(panel->getMediaStats().bps_sent > 0);

        // Resolution switch: the selected size first, then the small one.
        button("btn_video_changeCapbility")->click();
        QCOMPARE(control::roomState(kRoom).cameraMinBitrate, 500000);
        QCOMPARE(control::roomState(kRoom).cameraMaxBitrate, 800000);
        button("btn_video_changeCapbility")->click();
        QCOMPARE(control::roomState(kRoom).cameraMinBitrate, 50000);
        QCOMPARE(control::roomState(kRoom).cameraMaxBitrate, 60000);

        // Stopping the preview keeps the camera that is still published.
        button("btn_video_previewLocal_un")->click();
        button("btn_video_previewLocal_un")->click();
        w<QLineEdit>("edt_video_bitrate")->setText("100");
        button("btn_video_setBitrate")->click();
        QCOMPARE(control::roomState(kRoom).cameraMaxBitrate, 800000);
        QTRY_VERIFY(panel->getMediaStats().bps_sent > 0);
        QCOMPARE(QString::fromStdString(control::roomState(kRoom).publishedCamera), id);

        button("btn_video_publishLocal_un")->click();
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 本地摄像头关闭：\" \"成功\"")));
        QTRY_COMPARE(control::renderedDevice(local->getRender()), String());
    }

    void remoteCameraSubscribeRenderAndUnpublish()
    {
        QVERIFY(control::memberJoin(kRoom, "bob", "Bob"));
        const QString bobCam = QString::fromStdString(control::memberPublishCamera(kRoom, "bob"));
        QVERIFY(!bobCam.isEmpty());
        QTRY_COMPARE(remoteList()->count(), 1);
        QCOMPARE(remoteList()->item(0)->data(Qt::UserRole).toString(), bobCam);

        // Our own camera is never listed.
        chooseCamera(0);
        button("btn_video_publishLocal_un")->click();
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 本地摄像头打开：\" \"成功\"")));
        QTRY_VERIFY(pane->waitForPrefix(q("\"---- Video \" \" 摄像头发布：\" ") + localId(0)));
        QCOMPARE(remoteList()->count(), 1);

        remoteList()->setCurrentRow(0);
        button("btn_video_subscribeRemote_un")->click();
        QCOMPARE(button("btn_video_subscribeRemote_un")->text(), q("取消订阅"));
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 远端摄像头订阅：\" \"成功\"")));
        CVideoView2 *remote = view("lst_video_remoteview");
        QTRY_COMPARE(QString::fromStdString(control::renderedDevice(remote->getRender())), bobCam);
        // Drawn since the subscription was confirmed: the render button
        // says so, without a click.
        QVERIFY(button("btn_video_attachRemote_un")->isChecked());
        QCOMPARE(button("btn_video_attachRemote_un")->text(), q("取消渲染"));
        QTRY_VERIFY(standin::control::framesDrawn(remote->getRender()) >= 2);
        QVERIFY(!grab(display, remote->videoWindow()).flat(0, 391));

        pane->clear();
        QVERIFY(control::memberUnpublish(kRoom, bobCam.toStdString()));
        QVERIFY(pane->waitForCount(3));
        // One request each, no second one for an empty id.
        QCOMPARE(pane->lines().mid(0, 3),
                 (QStringList{q("\"---- Video \" \" 摄像头取消发布：\" ") + bobCam,
                              q("\"---- Video \" \" 取消渲染视频 \" \"成功\""),
                              q("\"---- Video \" \" 取消订阅视频 \" \"成功\"")}));
        QVERIFY(pane->waitFor(q("\"---- Video \" \" 远端摄像头取消订阅：\" \"成功\"")));
        QTRY_COMPARE(control::renderedDevice(remote->getRender()), String());
        QTRY_COMPARE(remoteList()->count(), 0);
        QVERIFY(!button("btn_video_subscribeRemote_un")->isChecked());
        QVERIFY(!button("btn_video_attachRemote_un")->isChecked());
        QTRY_VERIFY(control::roomState(kRoom).subscribedCameras.empty());
    }

    // Destroyed while attached, as at program exit: no callback reaches it.
    void destroyedWhileAttached()
    {
        chooseCamera(0);
        button("btn_video_publishLocal_un")->click();
        delete panel;
        panel = nullptr;
        // Lines written before the panel went may still be on their way.
        QVERIFY(control::drain());
        QCoreApplication::processEvents();
        const int before = pane->lines().size();
        QVERIFY(control::memberJoin(kRoom, "dave", "Dave"));
        control::memberPublishCamera(kRoom, "dave");
        QVERIFY(control::drain());
        QCoreApplication::processEvents();
        QCOMPARE(pane->lines().size(), before);
    }

    void detachUnregistersTheListener()
    {
        panel->onDetach();
        QVERIFY(!panel->isAttach());
        QVERIFY(!button("btn_video_previewLocal_un")->isEnabled());
        const int before = pane->lines().size();
        QVERIFY(control::memberJoin(kRoom, "carol", "Carol"));
        control::memberPublishCamera(kRoom, "carol");
        QVERIFY(control::drain());
        QCoreApplication::processEvents();
        QCOMPARE(pane->lines().size(), before);
        QCOMPARE(panel->getMediaStats().bps_sent, 0);
    }
};

int main(int argc, char **argv)
{
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: screenshots use the shared display\n");
    QApplication app(argc, argv);
    TestVideoBinding test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videobinding.moc"
