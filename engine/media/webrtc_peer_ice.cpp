/*
 * Limits how webrtcbin's ICE agent may reach the network, passes candidates in both directions,
 * and keeps a process-wide record of what was used. Local candidates come through onIceCandidate,
 * remote ones through addRemoteCandidate, and both are reduced by candidateSummary before they are
 * recorded. The two record lists share g_seenMutex, hold each entry once and are never emptied
 * here.
 */
#include "webrtc_peer_p.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <agent.h>

#include "runtime.h"

STANDIN_GLIB_OWNS(NiceAgent, g_object_unref)

namespace standin {
namespace media {

// "<transport> <address>", the transport in lower case, of a candidate
// line "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ ..."; empty if it is not one.
std::string candidateSummary(const std::string &candidate)
{
    // Only the first five words are read, and they are not checked further. "candidate:1 1 UDP
    // 2015363327 peer.local 40000 typ host" gives "udp peer.local".
    std::istringstream in(candidate);
    std::string fields[5];
    for (std::string &f : fields) {
        if (!(in >> f))
            return std::string();
    }
    std::string transport = fields[2];
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(transport.begin(), transport.end(), transport.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return transport + " " + fields[4];
}

namespace {

// What every connection of the process used, for the tests that must
// show nothing left the machine's own network.
std::mutex g_seenMutex;
std::vector<std::string> g_seenCandidates;
std::vector<std::string> g_seenAgents;

// `seen` must be one of the two lists above, as the lock taken here is theirs. An empty summary,
// which candidateSummary gives for a malformed line, is dropped.
void noteSeen(std::vector<std::string> &seen, const std::string &what)
{
    if (what.empty())
        return;
    std::lock_guard<std::mutex> lock(g_seenMutex);
    if (std::find(seen.begin(), seen.end(), what) == seen.end())
        seen.push_back(what);
}

} // namespace

void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
    auto self = lockWeak(data);
    if (!self || !candidate)
        return;
    const std::string text = candidate;
    // Recorded before the callback is looked up, so a candidate counts as seen even when nobody
    // listens for it.
    self->noteCandidate(candidateSummary(text));
    const WebRtcPeer::Callbacks c = self->current();
    if (c.candidate)
        c.candidate(int(mline), text);
}

void WebRtcPeer::Impl::noteCandidate(const std::string &summary)
{
    noteSeen(g_seenCandidates, summary);
}

// Has to run before candidates are gathered: libnice finds the local interfaces by itself at that
// point unless it was given an address. The property checks are there because not every ICE object
// has "ice-tcp" or "agent".
void WebRtcPeer::Impl::configureIce()
{
    glib::Owned<GstWebRTCICE> ice;
    g_object_get(webrtc, "ice-agent", ice.out(), nullptr);
    if (!ice)
        return;
    GObjectClass *klass = G_OBJECT_GET_CLASS(ice.get());
    if (g_object_class_find_property(klass, "ice-tcp"))
        g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    glib::Owned<NiceAgent> agent;
    if (g_object_class_find_property(klass, "agent"))
        g_object_get(ice.get(), "agent", agent.out(), nullptr);
    if (agent) {
        // UPnP asks the router to open ports: never.
        g_object_set(agent.get(), "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        if (!options.iceAddress.empty()) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, options.iceAddress.c_str()))
                nice_agent_add_local_address(agent.get(), &address);
        }
    } else {
        Runtime::instance().log("media: the ICE agent cannot be restricted to %s",
                                options.iceAddress.c_str());
    }
}

// Reads the settings back from the live agent instead of repeating what configureIce asked for.
// After a successful configureIce the entry is "upnp off, tcp off"; an agent that cannot be
// reached is noted as "unknown".
void WebRtcPeer::Impl::noteAgent()
{
    glib::Owned<GstWebRTCICE> ice;
    g_object_get(webrtc, "ice-agent", ice.out(), nullptr);
    if (!ice)
        return;
    glib::Owned<NiceAgent> agent;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent"))
        g_object_get(ice.get(), "agent", agent.out(), nullptr);
    if (agent) {
        // Starting from TRUE means a value that could not be read is reported as on, not mistaken
        // for a restriction.
        gboolean upnp = TRUE, tcp = TRUE;
        g_object_get(agent.get(), "upnp", &upnp, "ice-tcp", &tcp, nullptr);
        noteSeen(g_seenAgents,
                 std::string("upnp ") + (upnp ? "on" : "off") + ", tcp " + (tcp ? "on" : "off"));
    } else {
        noteSeen(g_seenAgents, "unknown");
    }
}

// An empty candidate is ignored. A negative line index becomes 0, because -1 cast to guint would
// be 4294967295.
void WebRtcPeer::addRemoteCandidate(int mline, const std::string &candidate)
{
    if (candidate.empty())
        return;
    impl_->noteCandidate(candidateSummary(candidate));
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(std::max(0, mline)),
                          candidate.c_str());
}

// Returns a copy made under the lock, so the caller can walk it while connections add more.
std::vector<std::string> candidatesSeen()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seenCandidates;
}

std::vector<std::string> iceAgentsSeen()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seenAgents;
}

} // namespace media
} // namespace standin
