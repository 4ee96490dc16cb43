// A plug-in that only says it was loaded: the code of any plug-in runs as
// soon as the toolkit opens its library, before it is asked for anything.
#include <QImageIOPlugin>

#include <cstdio>
#include <cstdlib>

namespace {

struct Marker {
    Marker()
    {
        if (const char *path = std::getenv("LYN_PROBE_MARKER")) {
            if (FILE *f = std::fopen(path, "a")) {
                std::fputs("loaded\n", f);
                std::fclose(f);
            }
        }
    }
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
