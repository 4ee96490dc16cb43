#ifndef STANDIN_MEDIA_NETSIM_H
#define STANDIN_MEDIA_NETSIM_H

// An Impairment on a stream's RTP packets: GStreamer's netsim for the
// delay, the jitter and the rate cap, with our loss model on its way in.

#include <string>

#include <gst/gst.h>

#include "impairment.h"

namespace standin {
namespace media {

// The launch fragment of one, named `name`; it passes everything until
// set up by watchImpairment and changed by applyImpairment.
std::string impairmentLaunch(const char *name);
// Puts the loss model on the element's way in (once).
void watchImpairment(GstElement *netsim);
// Changes what it does, live.
void applyImpairment(GstElement *netsim, const Impairment &impairment);

} // namespace media
} // namespace standin

#endif
