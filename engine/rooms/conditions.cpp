// What the network does to each direction of each stream, set by the
// scenario's phases or the test control, and put on what carries them as it
// is made and while it runs: in network mode the connections, in the
// embedded room the wire inside our camera's and screen's codec copies.

#include "media/webrtc_peer.h"
#include "room.h"

namespace standin {

namespace {

bool matches(const std::string &pattern, const std::string &value)
{
    return pattern == "*" || pattern == value;
}

std::string streamSuffix(const std::string &deviceId)
{
    const size_t hash = deviceId.find('#');
    return hash == std::string::npos ? std::string() : deviceId.substr(hash + 1);
}

} // namespace

media::Impairment impairmentOf(const control::NetworkCondition &c)
{
    media::Impairment i;
    i.lossPercent = c.lossPercent;
    i.burst = c.burst;
    i.delayMs = c.delayMs;
    i.jitterMs = c.jitterMs;
    i.rateKbps = c.rateKbps;
    return i;
}

media::Impairment RoomImpl::conditionLocked(const std::string &member, const std::string &suffix,
                                            bool up) const
{
    // The most particular setting holds: the member's stream, the member's
    // every stream, that stream of every member, then everyone's.
    using Key = std::tuple<std::string, std::string, bool>;
    const std::string any = "*";
    for (const Key &key :
         {Key(member, suffix, up), Key(member, any, up), Key(any, suffix, up), Key(any, any, up)}) {
        const auto it = conditions.find(key);
        if (it != conditions.end())
            return it->second;
    }
    return media::Impairment();
}

void RoomImpl::setConditionLocked(const std::string &member, const std::string &stream, bool up,
                                  const media::Impairment &impairment)
{
    conditions[std::make_tuple(member, stream, up)] = impairment;
    logLine("room %s: network conditions of %s's %s %s: %s", cstr(id), cstr(member), cstr(stream),
            up ? "as sent" : "as received", impairment.describe().c_str());
    if (!core().network) {
        embeddedConditionsLocked();
        return;
    }
    if (up) {
        if (!matches(member, localUserId))
            return;
        for (const auto &kv : sending) {
            const auto peer = kv.second->peer();
            if (peer && matches(stream, kv.first))
                peer->setImpairment(conditionLocked(localUserId, kv.first, true));
        }
        return;
    }
    for (const auto &kv : receptions) {
        const std::string owner = ownerOf(kv.first), suffix = streamSuffix(kv.first);
        const auto peer = kv.second->peer();
        if (peer && matches(member, owner) && matches(stream, suffix))
            peer->setImpairment(conditionLocked(owner, suffix, false));
    }
}

void RoomImpl::embeddedConditionsLocked()
{
    // The loopback member receives what we send: one path, both directions.
    if (video.sender && !video.published.empty())
        setCodecCopyImpairment(video.sender, conditionLocked(localUserId, video.published, true),
                               conditionLocked(localUserId, video.published, false));
    if (screen.sender && !screen.published.empty())
        setCodecCopyImpairment(screen.sender, conditionLocked(localUserId, "screen1", true),
                               conditionLocked(localUserId, "screen1", false));
    // A member's tone crosses a wire once a condition concerns it.
    if (audio.playout) {
        for (const auto &kv : members) {
            if (kv.second.micOpen && audio.playout->has(kv.first))
                audio.playout->setToneImpairment(kv.first, conditionLocked(kv.first, "mic1", true),
                                                 conditionLocked(kv.first, "mic1", false));
        }
    }
    // A member's picture is drawn as made until a condition concerns it;
    // then it is encoded at its rate and crosses a wire of its own. As we are
    // its only receiver, what it meets as sent and as received act alike.
    for (RemoteStreams *streams : {&remoteStreams(false), &remoteStreams(true)}) {
        for (RemoteStream &s : streams->remote) {
            if (s.loopback)
                continue;
            const std::string suffix = streamSuffix(s.id);
            const media::Impairment up = conditionLocked(s.owner, suffix, true),
                                    down = conditionLocked(s.owner, suffix, false);
            if (!s.overWire) {
                if (up.none() && down.none())
                    continue;
                auto copy = makeCodecCopy(s.source, s.codec, s.bitrate);
                rerouteLocked(s.id, s.source, copy);
                s.source = copy;
                s.overWire = true;
                // Received whether drawn or not, as over a network.
                keepRunning(copy, true);
                logLine("room %s: %s is encoded at %d bps for the network's conditions", cstr(id),
                        cstr(s.id), s.bitrate);
            }
            setCodecCopyImpairment(s.source, up, down);
        }
    }
}

void RoomImpl::scheduleConditionsLocked(const Scenario &scenario)
{
    conditions.clear();
    const uint64_t gen = joinGeneration;
    for (const ConditionPlan &c : scenario.conditions) {
        afterJoinLocked(gen, c.atMs, [c](RoomImpl &r) {
            if (c.hasUp)
                r.setConditionLocked(c.member, c.stream, true, impairmentOf(c.up));
            if (c.hasDown)
                r.setConditionLocked(c.member, c.stream, false, impairmentOf(c.down));
        });
    }
}

} // namespace standin
