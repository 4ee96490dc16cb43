/*
 * Takes part in one VideoRoom and turns the server's announcements into member and stream events.
 * The public methods only post to the signalling thread, where State lives, so State needs no
 * lock. A join runs through start(), attached() and joinRoom(), each step started by the answer to
 * the one before; from then on onEvent() feeds addMember() and removeMember(). Streams get a
 * PeerHandle each, except received data streams, which share one. Since leave() can come between
 * any two steps, the answers check `ended` before going on.
 */
#include "net_p.h"

#include <map>

#include "core/errors.h"
#include "core/log.h"

namespace standin {
namespace net {

// Loop thread only.
struct RoomLink::State : std::enable_shared_from_this<RoomLink::State> {
    std::string roomId;
    uint64_t room = 0;
    // Our id on the server, also used to tell our own entry from the others in announcements. Our
    // streams are published under different ids.
    uint64_t feed = 0;
    std::string display;
    // Only streamPublished and streamUnpublished are tested before they are called. Calling an
    // empty std::function throws, so the caller must set the others.
    Events events;
    std::weak_ptr<Client> client;
    // 0 while nothing is attached, and again once the handle is detached or lost.
    uint64_t handle = 0;
    // Decides how a lost session is reported: through `lost` when true, as the result of the join
    // when false.
    bool joined = false;
    bool ended = false; // left or lost: no event follows
    struct Known {
        std::string userId;
        std::string name;
    };
    std::map<uint64_t, Known> members;                             // by the server's id
    std::string userKey;                                           // our id as the others see it
    std::map<uint64_t, StreamInfo> streams;                        // others', by feed
    std::map<std::string, std::shared_ptr<PeerHandle>> published;  // ours, by suffix
    // Several data stream ids can point to the same PeerHandle here.
    std::map<std::string, std::shared_ptr<PeerHandle>> subscribed; // by stream id
    std::shared_ptr<PeerHandle> dataReceiver; // carries the data streams received

    void start();
    void attached(const std::shared_ptr<Client> &c);
    void joinRoom();
    void fail(int code);
    void onEvent(const Json *msg);
    void addMembers(const Json *list);
    void addMember(const Json *who);
    const Known *memberByUserId(const std::string &userId) const;
    void removeMember(uint64_t id);
    void addStream(uint64_t id, const StreamInfo &info);
    void removeStream(uint64_t id);
    void closeStreams();
    // Ends the subscription to one stream; false if there was none.
    bool dropSubscription(const std::string &streamId);
    void finish();
    // The room ends for us: left on the server, then `event`.
    void end(const std::function<void()> &event);
};

// Returns at once; the result comes through events.joined. The posted call holds the State itself,
// so the work goes on even if the caller drops the link.
std::shared_ptr<RoomLink> RoomLink::join(const std::string &roomId, const std::string &userId,
                                         const std::string &displayName, Events events)
{
    auto link = std::make_shared<RoomLink>();
    auto s = std::make_shared<State>();
    s->roomId = roomId;
    s->room = janusNumber(roomId);
    // Others know us by our user id when it can be carried as it is, and
    // by its number otherwise; the number is our id on the server either way.
    s->feed = janusNumber(userId);
    s->userKey = plainUserId(userId) ? userId : std::to_string(s->feed);
    // The key comes after the last mark, which is where addMember() on the other side looks for
    // it. User "42" shown as "Desk" sends "Desk", the mark and "42"; without a display name, "42"
    // stands on both sides of the mark.
    s->display = (displayName.empty() ? userId : displayName) + kStreamMark + s->userKey;
    s->events = std::move(events);
    link->state_ = s;
    signalling().post([s] { s->start(); });
    return link;
}

// Does nothing the second time. No room event follows, but streams still connecting have their
// `done` called with a failure as finish() closes them.
void RoomLink::leave()
{
    auto s = state_;
    signalling().post([s] {
        if (s->ended)
            return;
        s->ended = true;
        s->finish();
    });
}

// Changes nothing locally: the room ends here when the server's "destroyed" event arrives. Before
// the attach there is no handle to ask on, and the call does nothing.
void RoomLink::destroyOnServer()
{
    auto s = state_;
    signalling().post([s] {
        auto c = s->client.lock();
        if (s->ended || !s->handle || !c)
            return;
        c->message(s->handle, {{"request", "destroy"}, {"room", s->room}}, nullptr);
    });
}

// A handle that failed stays in `published`, so the same suffix gets kErrAlreadyActive until
// unpublish() has removed it.
void RoomLink::publish(const StreamInfo &info, int bitrate, const PeerMaker &maker,
                       const std::function<void(int)> &done)
{
    auto s = state_;
    signalling().post([s, info, bitrate, maker, done] {
        if (s->ended || !s->joined || s->published.count(info.suffix)) {
            if (done)
                done(s->ended || !s->joined ? kErrNotJoined : kErrAlreadyActive);
            return;
        }
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        // The id others check the stream's owner by.
        h->feed = janusNumber(s->userKey + "#" + info.suffix);
        StreamInfo own = info;
        own.owner = s->userKey;
        own.id = own.owner + "#" + own.suffix;
        h->display = streamDisplay(own);
        h->logName = "publisher " + info.suffix;
        h->publisher = true;
        h->bitrate = bitrate;
        h->maker = maker;
        h->outcome = done;
        // Registered before start(), which may call `done` before it returns.
        s->published[info.suffix] = h;
        h->start();
    });
}

// The entry goes before close(), so a `done` called from there finds the suffix free. That
// happens, with a failure, when the stream was still connecting.
void RoomLink::unpublish(const std::string &suffix)
{
    auto s = state_;
    signalling().post([s, suffix] {
        const auto it = s->published.find(suffix);
        if (it == s->published.end())
            return;
        auto h = it->second;
        s->published.erase(it);
        h->close();
    });
}

// A suffix that is not published is ignored.
void RoomLink::setBitrate(const std::string &suffix, int bitsPerSecond)
{
    auto s = state_;
    signalling().post([s, suffix, bitsPerSecond] {
        const auto it = s->published.find(suffix);
        if (it == s->published.end())
            return;
        it->second->setBitrate(bitsPerSecond);
    });
}

// Only streams announced and not yet withdrawn can be received. The first data stream makes the
// shared connection; later ones join it through carry(), and their `maker` is not used.
void RoomLink::subscribe(const std::string &streamId, const PeerMaker &maker,
                         const std::function<void(int)> &done)
{
    auto s = state_;
    signalling().post([s, streamId, maker, done] {
        // 0 stands for not found; addMember() lets no id of 0 into `streams`.
        uint64_t feed = 0;
        for (const auto &kv : s->streams) {
            if (kv.second.id == streamId)
                feed = kv.first;
        }
        if (s->ended || !s->joined || s->subscribed.count(streamId) || !feed) {
            if (done)
                done(s->ended || !s->joined ? kErrNotJoined
                     : feed                 ? kErrAlreadySubscribed
                                            : kErrUnknownDevice);
            return;
        }
        // Goes by the first four letters: "data1" is a data stream, "cam1" is not.
        const bool data = s->streams[feed].suffix.compare(0, 4, "data") == 0;
        // A shared connection that has ended cannot take more streams, so the code below makes a
        // new one in its place.
        if (data && s->dataReceiver && !s->dataReceiver->ended) {
            s->subscribed[streamId] = s->dataReceiver;
            s->dataReceiver->carry(streamId, feed, done);
            return;
        }
        auto h = std::make_shared<PeerHandle>();
        h->client = s->client;
        h->room = s->room;
        h->feed = feed;
        h->logName = data ? std::string("subscriber of data") : "subscriber " + streamId;
        h->publisher = false;
        h->maker = maker;
        h->outcome = done;
        if (data) {
            h->carriesData = true;
            // The join of a data subscriber lists only what is in `carried`, so the first stream
            // has to be there before start().
            h->carried.emplace_back(streamId, feed);
            s->dataReceiver = h;
        }
        s->subscribed[streamId] = h;
        h->start();
    });
}

bool RoomLink::State::dropSubscription(const std::string &streamId)
{
    const auto it = subscribed.find(streamId);
    if (it == subscribed.end())
        return false;
    // Keeps the handle alive past the erase, which may release the map's last reference to it.
    auto h = it->second;
    subscribed.erase(it);
    // The data connection goes with the last data stream it carries.
    if (h->carriesData && h->drop(streamId))
        return true;
    // The handle may be an older one that ended and was replaced. The newer connection still
    // carries streams and must stay.
    if (dataReceiver == h)
        dataReceiver.reset();
    h->close();
    return true;
}

void RoomLink::unsubscribe(const std::string &streamId)
{
    auto s = state_;
    signalling().post([s, streamId] { s->dropSubscription(streamId); });
}

// The maps are emptied before anything is closed, so the callbacks that close() sets off never see
// a half-closed room. A data handle listed under several ids is closed at its first turn, and the
// later calls return at once.
void RoomLink::State::closeStreams()
{
    auto published_ = std::move(published);
    auto subscribed_ = std::move(subscribed);
    published.clear();
    subscribed.clear();
    dataReceiver.reset();
    for (auto &kv : published_)
        kv.second->close();
    for (auto &kv : subscribed_)
        kv.second->close();
}

// Callers set `ended` first. The streams close before the room is left, and zeroing `handle` keeps
// the handle from being detached twice. With nothing attached yet, closing the streams is all
// there is to do.
void RoomLink::State::finish()
{
    closeStreams();
    auto c = client.lock();
    if (!c || !handle)
        return;
    // A session that is not ready gets no "leave" request, but the detach is still made.
    if (c->ready())
        c->message(handle, {{"request", "leave"}}, nullptr);
    c->detach(handle);
    handle = 0;
    logLine("network: room %s left", roomId.c_str());
}

// For a join that did not succeed: it is used only before `joined` is set, so the caller hears one
// result. Everything is released before the event runs.
void RoomLink::State::fail(int code)
{
    if (ended)
        return;
    ended = true;
    finish();
    events.joined(code);
}

void RoomLink::State::start()
{
    if (ended)
        return;
    auto self = shared_from_this();
    // A session lost since init is opened anew here.
    withSession([self](const std::shared_ptr<Client> &c, int code) {
        if (self->ended)
            return;
        if (code || !c) {
            self->fail(code ? code : kErrServerLost);
            return;
        }
        self->attached(c);
    });
}

// Attaches the room's handle, asks whether the room exists, creates it if not, and then joins.
// Each answer locks the session anew, as it may have gone in the meantime.
void RoomLink::State::attached(const std::shared_ptr<Client> &c)
{
    client = c;
    auto self = shared_from_this();
    c->attach("janus.plugin.videoroom", [self](uint64_t h, int code) {
        // leave() ran while the attach was under way and had no handle to detach, so the new one
        // is given back here.
        if (self->ended) {
            if (h) {
                if (auto cl = self->client.lock())
                    cl->detach(h);
            }
            return;
        }
        if (code) {
            self->fail(code);
            return;
        }
        self->handle = h;
        if (auto cl = self->client.lock()) {
            cl->watch(
                h, [self](const Json *msg) { self->onEvent(msg); },
                [self] {
                    // After a leave or a failure the caller has its result already, and the loss
                    // of the session is no news.
                    if (self->ended)
                        return;
                    self->ended = true;
                    self->handle = 0;
                    if (self->joined)
                        self->events.lost();
                    else
                        self->events.joined(kErrServerLost);
                });
        }
        auto cl = self->client.lock();
        if (!cl) {
            self->fail(kErrServerLost);
            return;
        }
        Json exists = {{"request", "exists"}, {"room", self->room}};
        cl->message(h, std::move(exists), [self](const Json *reply, int rc) {
            if (self->ended)
                return;
            if (rc) {
                self->fail(rc);
                return;
            }
            const Json *data = pluginData(reply);
            std::string reason;
            if (const int janus = janusErrorCode(reply, &reason)) {
                logLine("network: room %s cannot be asked for: %d %s", self->roomId.c_str(), janus,
                        printable(reason).c_str());
                self->fail(kErrJoinRefused);
                return;
            }
            if (memberTrue(data, "exists")) {
                self->joinRoom();
                return;
            }
            Json create = {{"request", "create"},
                           {"room", self->room},
                           {"description", self->roomId},
                           // Each member publishes its camera, screen, microphone
                           // and data channel apart: room for a hundred members.
                           {"publishers", 400},
                           // Every codec a member may choose that WebRTC carries;
                           // each publisher offers only its own.
                           {"videocodec", "vp8,vp9,h264"},
                           {"audiocodec", "opus"},
                           // Members who publish nothing are announced too.
                           {"notify_joining", true}};
            auto cl2 = self->client.lock();
            if (!cl2) {
                self->fail(kErrServerLost);
                return;
            }
            cl2->message(self->handle, std::move(create), [self](const Json *answer, int cc) {
                if (self->ended)
                    return;
                std::string why;
                // Two members can both hear that the room is missing. One create succeeds, the
                // other gets 427, and both go on to join the same room.
                const int janus = cc ? 0 : janusErrorCode(answer, &why);
                // 427: someone else created it a moment ago.
                if (cc || (janus && janus != 427)) {
                    logLine("network: room %s cannot be created: %d %s", self->roomId.c_str(),
                            janus, printable(why).c_str());
                    self->fail(cc ? cc : kErrJoinRefused);
                    return;
                }
                if (!janus)
                    logLine("network: room %s created as %llu", self->roomId.c_str(),
                            static_cast<unsigned long long>(self->room));
                self->joinRoom();
            });
        });
    });
}

// Joins as a publisher but sends no offer: this handle stands for the member, and its streams come
// on handles of their own.
void RoomLink::State::joinRoom()
{
    auto c = client.lock();
    if (!c) {
        fail(kErrServerLost);
        return;
    }
    Json body = {{"request", "join"},
                 {"ptype", "publisher"},
                 {"room", room},
                 {"id", feed},
                 {"display", display}};
    auto self = shared_from_this();
    c->message(handle, std::move(body), [self](const Json *reply, int code) {
        if (self->ended)
            return;
        std::string reason;
        const int janus = code ? 0 : janusErrorCode(reply, &reason);
        const Json *data = pluginData(reply);
        // An answer without an error still has to be of the kind "joined"; anything else counts as
        // a refusal.
        if (code || janus || memberString(data, "videoroom") != "joined") {
            // The server's own code and words: 436 the id is taken, 433 not
            // allowed, 426 no such room.
            logLine("network: room %s refused the join: %d %s", self->roomId.c_str(), janus,
                    janus ? printable(reason).c_str() : "(no answer of a join)");
            self->fail(code ? code : kErrJoinRefused);
            return;
        }
        // Set before the lists are read. Room events that came earlier were ignored by onEvent(),
        // and the lists in this reply say who is there.
        self->joined = true;
        logLine("network: room %s joined as %llu (seen as %s)", self->roomId.c_str(),
                static_cast<unsigned long long>(self->feed), printable(self->userKey).c_str());
        self->events.joined(kOk);
        // Attendees come first so that owners are known by their display names. In the other order
        // a stream would enter its owner under the bare user id, and the attendee entry would then
        // be skipped as already known.
        self->addMembers(memberArray(data, "attendees"));
        self->addMembers(memberArray(data, "publishers"));
    });
}

// A missing list is taken as empty, and entries that are not objects are skipped.
void RoomLink::State::addMembers(const Json *list)
{
    if (!list)
        return;
    for (const Json &n : *list) {
        if (n.is_object())
            addMember(&n);
    }
}

// A walk through the map, since it is keyed by the server's number. The pointer holds only until
// that member is removed.
const RoomLink::State::Known *RoomLink::State::memberByUserId(const std::string &userId) const
{
    for (const auto &kv : members) {
        if (kv.second.userId == userId)
            return &kv.second;
    }
    return nullptr;
}

// Sorts one announced publisher or attendee into a stream or a member, by whether its display
// reads as that of a stream. The same entry may come more than once, in the join's lists and in
// later events; only the first has an effect.
void RoomLink::State::addMember(const Json *who)
{
    const uint64_t id = memberId(who, "id");
    if (!id || id == feed || members.count(id) || streams.count(id))
        return;
    const std::string shown = memberString(who, "display");
    StreamInfo stream;
    if (parseStreamDisplay(shown, &stream)) {
        // A stream is its owner's only if the server's id for its publisher
        // is the one of "<owner>#<suffix>": the server keeps ids unique, so
        // no one else can hold it while the owner does.
        if (!plainSuffix(stream.suffix) || !plainUserId(stream.owner) ||
            janusNumber(stream.owner + "#" + stream.suffix) != id) {
            logLine("network: room %s: publisher %llu names %s#%s, which its id on the server "
                    "does not bear out; ignored",
                    roomId.c_str(), static_cast<unsigned long long>(id),
                    printable(stream.owner).c_str(), printable(stream.suffix).c_str());
            return;
        }
        // Our streams have ids other than `feed`, so the check at the top does not catch them.
        if (stream.owner == userKey)
            return; // ours
        // Announced among the publishers once it sends something.
        if (!hasMember(who, "streams"))
            return;
        // The codec its publisher negotiated, as the server lists it.
        if (const Json *media = memberArray(who, "streams")) {
            // The first video entry that names a codec decides; later ones do not replace it.
            for (const Json &m : *media) {
                if (m.is_object() && memberString(&m, "type") == "video" && stream.codec.empty())
                    stream.codec = memberString(&m, "codec");
            }
        }
        // A room that announces only publishers never told of the owner.
        if (!memberByUserId(stream.owner)) {
            // Entered under the number the owner itself would have, so a later announcement of the
            // owner counts as known and its leaving finds this entry.
            const uint64_t ownerId = janusNumber(stream.owner);
            members[ownerId] = Known{stream.owner, stream.owner};
            events.memberJoined(stream.owner, stream.owner);
        }
        addStream(id, stream);
        return;
    }
    // A member: its own user id if the shown carries one that the
    // server's id for it bears out, else that id in decimal.
    Known m;
    m.userId = std::to_string(id);
    m.name = shown;
    // Splits at the last mark, so a mark inside the name does no harm. "Desk", mark, "42" from id
    // 42 gives user "42"; from id 43 the claim fails and the member is "43", still named "Desk". A
    // member whose id cannot be carried sends its number in decimal, which is the default set
    // above.
    const size_t mark = shown.rfind(kStreamMark);
    if (mark != std::string::npos) {
        const std::string claimed = shown.substr(mark + kStreamMark.size());
        m.name = shown.substr(0, mark);
        if (plainUserId(claimed) && janusNumber(claimed) == id)
            m.userId = claimed;
    }
    if (m.name.empty())
        m.name = m.userId;
    members[id] = m;
    events.memberJoined(m.userId, m.name);
}

void RoomLink::State::addStream(uint64_t id, const StreamInfo &info)
{
    if (streams.count(id))
        return;
    streams[id] = info;
    if (events.streamPublished)
        events.streamPublished(info);
}

// The subscription is ended before the event, so the listener need not unsubscribe. The id is
// copied because the erase destroys the entry it lives in.
void RoomLink::State::removeStream(uint64_t id)
{
    const auto it = streams.find(id);
    if (it == streams.end())
        return;
    const std::string streamId = it->second.id;
    streams.erase(it);
    dropSubscription(streamId);
    if (events.streamUnpublished)
        events.streamUnpublished(streamId);
}

// The server reports streams and members leaving in the same way, so the id decides. No id is in
// both maps, because addMember() refuses one that either holds. An id in neither, such as one
// reported twice, is ignored.
void RoomLink::State::removeMember(uint64_t id)
{
    if (streams.count(id)) {
        removeStream(id);
        return;
    }
    const auto it = members.find(id);
    if (it == members.end())
        return;
    const std::string userId = it->second.userId;
    members.erase(it);
    events.memberLeft(userId);
}

// `ended` is set and the room released before the event, so nothing else is reported after it.
void RoomLink::State::end(const std::function<void()> &event)
{
    ended = true;
    finish();
    event();
}

void RoomLink::State::onEvent(const Json *msg)
{
    if (ended || !joined)
        return;
    const std::string verb = memberString(msg, "janus");
    // The handle is gone on the server, so its number is cleared and no later request or detach
    // uses it.
    if (verb == "detached") {
        ended = true;
        handle = 0;
        events.lost();
        return;
    }
    if (verb != "event")
        return;
    const Json *data = pluginData(msg);
    const std::string kind = memberString(data, "videoroom");
    if (kind == "destroyed") {
        logLine("network: room %s was destroyed on the server", roomId.c_str());
        end(events.closed);
        return;
    }
    if (kind != "event")
        return;
    // Removed by the server: told to us as our leaving "ok" for a reason,
    // or as our own id kicked.
    const bool kickedUs =
        (memberString(data, "leaving") == "ok" && memberString(data, "reason") == "kicked") ||
        memberId(data, "kicked") == feed;
    if (kickedUs) {
        logLine("network: room %s: the server removed us", roomId.c_str());
        end(events.removed);
        return;
    }
    // Joining members are taken before publishers, so that an owner announced in the same message
    // is known by its name.
    if (const Json *joining = memberObject(data, "joining"))
        addMember(joining);
    addMembers(memberArray(data, "publishers"));
    // Only a stream can be unpublished; a member with that id would stay.
    if (const uint64_t gone = memberId(data, "unpublished"))
        removeStream(gone);
    // "leaving" is "ok" when it answers our own leave.
    if (const uint64_t gone = memberId(data, "leaving"))
        removeMember(gone);
    if (const uint64_t kicked = memberId(data, "kicked"))
        removeMember(kicked);
}

} // namespace net
} // namespace standin
