#ifndef STANDIN_MEDIA_OWNED_H
#define STANDIN_MEDIA_OWNED_H

// How media's GStreamer references are given back: glib::Owned<GstElement>
// and the like, for every GStreamer object media holds.

#include <gst/gst.h>

#include "glib/owned.h"

STANDIN_GLIB_OWNS_REF(GstObject, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstElement, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstBin, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstPipeline, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstPad, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstBus, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstElementFactory, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstDevice, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstDeviceMonitor, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstPluginFeature, gst_object_unref, gst_object_ref)
STANDIN_GLIB_OWNS_REF(GstCaps, gst_caps_unref, gst_caps_ref)
STANDIN_GLIB_OWNS_REF(GstSample, gst_sample_unref, gst_sample_ref)
STANDIN_GLIB_OWNS_REF(GstBuffer, gst_buffer_unref, gst_buffer_ref)
STANDIN_GLIB_OWNS_REF(GstMemory, gst_memory_unref, gst_memory_ref)
STANDIN_GLIB_OWNS_REF(GstMessage, gst_message_unref, gst_message_ref)
STANDIN_GLIB_OWNS_REF(GstQuery, gst_query_unref, gst_query_ref)
STANDIN_GLIB_OWNS_REF(GstEvent, gst_event_unref, gst_event_ref)
STANDIN_GLIB_OWNS_REF(GstPromise, gst_promise_unref, gst_promise_ref)
STANDIN_GLIB_OWNS(GstStructure, gst_structure_free)

namespace standin {
namespace media {
// A pool goes back inactive, so that no buffer waits in it for a user gone.
inline void releasePool(GstBufferPool *pool)
{
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}
} // namespace media
} // namespace standin
STANDIN_GLIB_OWNS(GstBufferPool, standin::media::releasePool)

#endif
