// A plug-in that only says it was loaded: the code of any plug-in runs as
// soon as the toolkit opens its library, before it is asked for anything.
#include <QImageIOPlugin>

#include <cstdio>
#include <string>

#include <dlfcn.h>

namespace {

// Writes "<this library's path>.loaded", so that copies in several folders
// tell apart which of them was loaded.
struct Marker {
    Marker()
    {
        Dl_info info;
        if (!dladdr(reinterpret_cast<void *>(&marker), &info) || !info.dli_fname)
            return;
        const std::string path = std::string(info.dli_fname) + ".loaded";
        if (FILE *f = std::fopen(path.c_str(), "a")) {
            std::fputs("loaded\n", f);
            std::fclose(f);
        }
    }
    static void marker() {}
} marker;

} // namespace

class ProbeImagePlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "probe.json")
public:
    Capabilities capabilities(QIODevice *, const QByteArray &) const override { return {}; }
    QImageIOHandler *create(QIODevice *, const QByteArray &) const override { return nullptr; }
};

#include "probe_imageformat.moc"
