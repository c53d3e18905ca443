// The local relay's records (accounts, tokens, devices, queues, blobs,
// backups, provisioning, spent proofs of work) and their JSON file form.
// Every change is one JSON record given to apply(), so that the state file's
// log replays exactly what the running relay did.
#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

using Json = nlohmann::ordered_json;

// A queued message: shared by the queues that hold it and by a snapshot being written out, and never
// changed once queued.
using QueuedMessage = std::shared_ptr<const Json>;
// One allocation, as make_shared; the message is emptied cheaply when its last holder lets it go.
QueuedMessage queuedMessage(Json message);

// The unacknowledged messages of one device key, oldest first, indexed by relay id so that looking a
// message up or acknowledging it costs the same however long the queue has grown. An acknowledged
// message leaves a hole that is swept once it reaches the front, or when holes outnumber messages.
class MessageQueue {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        using pointer = const Json*;
        using reference = const Json&;

        const_iterator() = default;
        const_iterator(
            std::deque<QueuedMessage>::const_iterator at, std::deque<QueuedMessage>::const_iterator end);
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const QueuedMessage& shared() const { return *at_; }
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        void skipHoles();
        std::deque<QueuedMessage>::const_iterator at_;
        std::deque<QueuedMessage>::const_iterator end_;
    };

    // Queues a message (an object; throws otherwise) at the back; one whose relay id is queued already
    // is kept once.
    void push_back(Json message);
    void push_back(QueuedMessage message);
    bool contains(const std::string& id) const { return index_.count(id) != 0; }
    // Removes the message with this relay id; false when none is queued.
    bool erase(const std::string& id);
    size_t size() const { return index_.size() + unindexed_; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
    const_iterator end() const { return {slots_.end(), slots_.end()}; }

private:
    void sweepFront();
    void compact();

    std::deque<QueuedMessage> slots_; // queued messages (objects) and holes (null)
    std::unordered_map<std::string, std::uint64_t> index_; // relay id -> position of its slot
    std::uint64_t first_ = 0; // the position of slots_.front()
    size_t holes_ = 0;
    size_t unindexed_ = 0; // messages without a relay id (never acknowledged)
};

struct Device {
    std::string id;
    std::string pub;
    std::string label;
    std::string spk; // empty when the device published none
    bool primary = false;
    qint64 createdMs = 0;
};

struct Account {
    std::string id;
    std::string identityKey;
    std::string signingKey;
    int registrationId = 0;
    Json signedPrekey = Json::object();
    std::deque<Json> oneTimePrekeys; // handed out once each, oldest first
    Json pqPrekey; // null when none is published
    std::vector<Device> devices; // in registration order
    std::optional<std::string> backup;
    // Device keys that have joined the queue topic; "" stands for a client
    // that joined without a device id.
    std::set<std::string> seenDevices;
    // Devices taken out of the account: never listed, joined or queued for again.
    std::set<std::string> revokedDevices;
    std::map<std::string, MessageQueue> queues; // device key -> unacknowledged messages
    std::deque<Json> backlog; // messages for every device while none is known yet
    qint64 lastSeenMs = 0;

    const Device* device(const std::string& deviceId) const;
};

// A blob's bytes are a file of their own (relay_blobs.h); the state keeps what describes it.
struct Blob {
    std::string owner;
    std::string contentType;
    qint64 size = 0; // bytes of the file
    qint64 createdMs = 0;
    // Only in files of earlier relays, which kept the bytes in the state (standard base64 as
    // uploaded); moved to a file at start.
    std::string ciphertext;
};

struct Provision {
    std::string blob;
    qint64 storedMs = 0;
};

struct LoginChallenge {
    std::string accountId;
    QByteArray nonce;
    qint64 expiresMs = 0;
};

// The state's file form as it was at one moment, taken without copying a message: written out (on a
// worker thread) while the state goes on changing.
class StateSnapshot {
public:
    // The same text as RelayState::toText gave at that moment; expectedBytes is room to reserve.
    std::string toText(size_t expectedBytes = 0) const;
    // The same text handed on in pieces of about pieceBytes, each to `write` (false stops, and is
    // answered): a large state is not put together in fresh memory only to be written out.
    bool writeTo(const std::function<bool(std::string_view piece)>& write, size_t pieceBytes) const;

private:
    friend class RelayState;
    struct Queue {
        std::string key;
        std::vector<QueuedMessage> messages;
    };
    struct AccountPart {
        std::string head; // the account's keys and devices written out, without the closing brace
        std::vector<Queue> queues;
        std::string backlog; // written out
        qint64 lastSeenMs = 0;
    };
    std::vector<AccountPart> accounts_;
    std::string rest_; // everything after the accounts, written out without the opening brace
};

class RelayState {
public:
    std::map<std::string, Account> accounts;
    std::map<std::string, std::string> tokenHashes; // SHA-256 hex of a token -> account id
    // SHA-256 hex of a token -> the device it first named (at registration or join); revoking that
    // device ends the token.
    std::map<std::string, std::string> tokenDevices;
    std::map<std::string, Blob> blobs;
    std::map<std::string, Provision> provisions;
    std::map<std::string, qint64> spentPow; // challenge -> expiry (ms)
    // Short-lived, never written to the file.
    std::map<std::string, LoginChallenge> challenges;

    Account* account(const std::string& id);
    Account* accountByIdentity(const std::string& identityKey);

    // The account of a token, or empty when the token is unknown.
    std::string accountForToken(const std::string& token) const;

    // Device keys a message without a target device goes to: every registered
    // device and every device key that has joined.
    std::vector<std::string> deliveryKeys(const Account& account) const;
    size_t queuedCount(const std::string& accountId, const std::string& deviceKey) const;

    // Applies one change record (see the record builders below); throws on a
    // malformed record or one that names an unknown account.
    void apply(const Json& change);
    // Applies a message record (see messageRecord) without building it: the message is moved in.
    void queueMessage(
        const std::string& accountId, const std::vector<std::string>& keys, bool backlog, Json message);
    // Applies an acknowledgement record (see ackRecord) without building it.
    void acknowledge(const std::string& accountId, const std::string& deviceKey, const std::string& id);

    Json toJson() const;
    // The same file form as text, written piece by piece: no JSON tree of every queued message is
    // built on the way. The keys of `extra` (an object) follow the state's own.
    std::string toText(const Json& extra = Json::object()) const;
    // The same, to be written out later (and elsewhere): costs a pointer per queued message now.
    StateSnapshot snapshot(const Json& extra = Json::object()) const;
    void fromJson(const Json& json); // throws on a malformed file

    // Change records.
    static Json registerRecord(const Account& account);
    static Json tokenRecord(const std::string& token, const std::string& accountId);
    // The token speaks for this device from now on; a token that names a revoked device ends.
    static Json tokenDeviceRecord(
        const std::string& tokenHash, const std::string& accountId, const std::string& deviceId);
    static Json oneTimePrekeyTakenRecord(const std::string& accountId);
    static Json pqPrekeyRecord(const std::string& accountId, const Json& prekey); // null removes it
    static Json deviceRecord(const std::string& accountId, const Device& device); // added or replaced
    // The device is revoked: its record, queue and tokens go, and it is refused from then on.
    static Json deviceDroppedRecord(const std::string& accountId, const std::string& deviceId);
    static Json backupRecord(const std::string& accountId, const std::string& ciphertext);
    static Json provisionRecord(const std::string& rid, const Provision& provision);
    static Json provisionTakenRecord(const std::string& rid);
    static Json blobRecord(const std::string& id, const Blob& blob);
    static Json blobDroppedRecord(const std::string& id);
    // Bytes of blobs the account owns.
    qint64 blobBytes(const std::string& accountId) const;
    static Json powSpentRecord(const std::string& challenge, qint64 expiresMs);
    // A message queued for the listed device keys, or kept in the backlog when
    // backlog is true (no device known yet).
    static Json messageRecord(
        const std::string& accountId, const std::vector<std::string>& keys, bool backlog, Json message);
    // The same record as its line in the log, with the message written out already.
    static std::string messageRecordText(const std::string& accountId, const std::vector<std::string>& keys,
        bool backlog, const std::string& messageText);
    // That line up to its message: the message's text and a closing brace complete it.
    static void appendMessageRecordHead(
        std::string& out, const std::string& accountId, const std::vector<std::string>& keys, bool backlog);
    static Json ackRecord(const std::string& accountId, const std::string& deviceKey, const std::string& id);
    // The same record as its line in the log.
    static std::string ackRecordText(
        const std::string& accountId, const std::string& deviceKey, const std::string& id);
    // A device key joined; the backlog moves to its queue.
    static Json deviceSeenRecord(const std::string& accountId, const std::string& deviceKey);

private:
    Account& existing(const Json& change);
};

// A fresh account id: a random (version 4) UUID in its 8-4-4-4-12 lowercase form.
std::string newAccountId();
std::string randomHex(int bytes);
std::string randomBase64Url(int bytes);
std::string sha256Hex(const std::string& text);

} // namespace relay
