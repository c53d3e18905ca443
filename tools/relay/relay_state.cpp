/*
 * Keeps the relay's state in memory and changes it through small Json records. The static
 * functions build a record, apply carries it out by its op, and the whole state can be written as
 * one JSON document and read back by fromJson, so field names have to agree between all of these.
 * Messages wait in a MessageQueue for each device key, or in the account's backlog until a device
 * is seen; one message can be shared by several queues and a snapshot. apply takes times from the
 * records, never from a clock, so the same records give the same state.
 */
#include "relay_state.h"

#include "relay_json.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace relay {

namespace {

std::string toHex(const unsigned char* data, size_t size)
{
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

// Random bytes drawn from a pool filled a kilobyte at a time: every message gets a random id, and one
// system call for each would cost more than the rest of its id. Bytes handed out are wiped from the pool.
void randomBytes(unsigned char* out, size_t size)
{
    thread_local std::array<unsigned char, 1024> pool;
    // left counts the unused bytes, which lie at the end of the pool. With 1000 left, a request
    // for 16 reads from offset 24 and leaves 984. Pool and counter belong to the thread, so no
    // lock is needed.
    thread_local size_t left = 0;
    if (size > pool.size()) {
        randombytes_buf(out, size);
        return;
    }
    if (left < size) {
        randombytes_buf(pool.data(), pool.size());
        left = pool.size();
    }
    unsigned char* at = pool.data() + (pool.size() - left);
    std::memcpy(out, at, size);
    sodium_memzero(at, size);
    left -= size;
}

} // namespace

QueuedMessage queuedMessage(Json message)
{
    auto owner = std::make_shared<ReleasedJson>(std::move(message));
    // The pointer has to be taken before owner is moved from. The result points at the Json but
    // shares ownership of the whole ReleasedJson, which lives until the last holder lets go.
    const Json* json = &owner->json;
    return QueuedMessage(std::move(owner), json);
}

std::string randomHex(int bytes)
{
    // Ids are not secrets: written out with a table, not in constant time, and in place.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(bytes) * 2, '\0');
    unsigned char buffer[64];
    for (size_t done = 0; done < static_cast<size_t>(bytes);) {
        const size_t n = std::min(sizeof buffer, static_cast<size_t>(bytes) - done);
        randomBytes(buffer, n);
        for (size_t i = 0; i < n; ++i) {
            out[2 * (done + i)] = kDigits[buffer[i] >> 4];
            out[2 * (done + i) + 1] = kDigits[buffer[i] & 15];
        }
        sodium_memzero(buffer, n);
        done += n;
    }
    return out;
}

std::string randomBase64Url(int bytes)
{
    std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
    randomBytes(buffer.data(), buffer.size());
    const QByteArray raw(reinterpret_cast<const char*>(buffer.data()), bytes);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string sha256Hex(const std::string& text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return toHex(digest, sizeof digest);
}

const Device* Account::device(const std::string& deviceId) const
{
    for (const Device& d : devices) {
        if (d.id == deviceId)
            return &d;
    }
    return nullptr;
}

std::string newAccountId()
{
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    // The masks leave the low bits random: 0xb7 becomes 0x47 here, and 0xd5 becomes 0x95 in byte
    // 8. The third group of the UUID thus starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    const std::string hex = toHex(bytes, sizeof bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-'
        + hex.substr(20);
}

Account* RelayState::account(const std::string& id)
{
    const auto it = accounts.find(id);
    return it == accounts.end() ? nullptr : &it->second;
}

Account* RelayState::accountByIdentity(const std::string& identityKey)
{
    for (auto& [id, account] : accounts) {
        if (account.identityKey == identityKey)
            return &account;
    }
    return nullptr;
}

// Tokens are stored only as their SHA-256, so the given one is hashed before the lookup. An empty
// result means that no account was found.
std::string RelayState::accountForToken(const std::string& token) const
{
    if (token.empty())
        return {};
    const auto it = tokenHashes.find(sha256Hex(token));
    return it == tokenHashes.end() ? std::string() : it->second;
}

// Registered devices come first in their own order, then keys that were seen but are not
// registered. Devices A, B with seen keys B, C give A, B, C.
std::vector<std::string> RelayState::deliveryKeys(const Account& account) const
{
    std::vector<std::string> keys;
    for (const Device& d : account.devices)
        keys.push_back(d.id);
    for (const std::string& key : account.seenDevices) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    }
    return keys;
}

// An iterator made on a hole moves on at once, so it stands either on a filled slot or at the end.
// Dereferencing relies on this.
MessageQueue::const_iterator::const_iterator(
    std::deque<QueuedMessage>::const_iterator at, std::deque<QueuedMessage>::const_iterator end)
    : at_(at)
    , end_(end)
{
    skipHoles();
}

MessageQueue::const_iterator& MessageQueue::const_iterator::operator++()
{
    ++at_;
    skipHoles();
    return *this;
}

MessageQueue::const_iterator MessageQueue::const_iterator::operator++(int)
{
    const_iterator before = *this;
    ++*this;
    return before;
}

void MessageQueue::const_iterator::skipHoles()
{
    while (at_ != end_ && !*at_)
        ++at_;
}

void MessageQueue::push_back(Json message)
{
    if (!message.is_object())
        throw std::invalid_argument("a queued message is not an object");
    push_back(queuedMessage(std::move(message)));
}

// An indexed message has a running number, first_ plus its place in slots_: with first_ at 5 and
// three slots, the next one gets 8. A second message with a queued id is dropped silently. One
// without a text id is kept but counted in unindexed_, as erase has no way to find it.
void MessageQueue::push_back(QueuedMessage message)
{
    if (!message || !message->is_object())
        throw std::invalid_argument("a queued message is not an object");
    const auto id = message->find("id");
    if (id == message->end() || !id->is_string()) {
        ++unindexed_;
    } else if (!index_.emplace(id->get<std::string>(), first_ + slots_.size()).second) {
        return;
    }
    slots_.push_back(std::move(message));
}

// Erasing empties the slot instead of closing the gap, so the numbers of later messages stay
// right. holes_ has to rise before sweepFront runs, because that call subtracts the holes it
// removes. False means the id was not queued.
bool MessageQueue::erase(const std::string& id)
{
    const auto it = index_.find(id);
    if (it == index_.end())
        return false;
    slots_[size_t(it->second - first_)].reset();
    index_.erase(it);
    ++holes_;
    sweepFront();
    // Compacting visits every slot, so it waits until holes are both many and more than the
    // indexed messages: 1500 holes beside 400 messages are compacted, beside 2000 they stay.
    if (holes_ > 1024 && holes_ > index_.size())
        compact();
    return true;
}

// first_ rises with each slot removed, which keeps the numbers in the index valid. With first_ at
// 5 and two holes in front of message 7, first_ becomes 7 and the message is found at place 0.
void MessageQueue::sweepFront()
{
    while (!slots_.empty() && !slots_.front()) {
        slots_.pop_front();
        ++first_;
        --holes_;
    }
}

// Closes the gaps and renumbers the messages from first_, which stays as it is. With first_ at 10
// and slots A, hole, hole, D, the number of D goes from 13 to 11. The index is updated before the
// push, while kept.size() is still the new place, and before the move empties the slot.
void MessageQueue::compact()
{
    std::deque<QueuedMessage> kept;
    for (QueuedMessage& slot : slots_) {
        if (!slot)
            continue;
        const auto id = slot->find("id");
        if (id != slot->end() && id->is_string())
            index_[id->get<std::string>()] = first_ + kept.size();
        kept.push_back(std::move(slot));
    }
    slots_ = std::move(kept);
    holes_ = 0;
}

size_t RelayState::queuedCount(const std::string& accountId, const std::string& deviceKey) const
{
    const auto it = accounts.find(accountId);
    if (it == accounts.end())
        return 0;
    const auto q = it->second.queues.find(deviceKey);
    return q == it->second.queues.end() ? 0 : q->second.size();
}

namespace {

Json deviceJson(const Device& d)
{
    return {{"device_id", d.id}, {"device_pub", d.pub}, {"label", d.label}, {"spk", d.spk},
        {"is_primary", d.primary}, {"created_ms", d.createdMs}};
}

// Values are passed by position, so they have to follow the order of Device's members; the first
// four are all text and a swap would still compile. A missing field throws.
Device deviceFromJson(const Json& d)
{
    return {d.at("device_id").get<std::string>(), d.at("device_pub").get<std::string>(),
        d.at("label").get<std::string>(), d.at("spk").get<std::string>(), d.at("is_primary").get<bool>(),
        d.at("created_ms").get<qint64>()};
}

// The account's keys and devices; its queues are written beside them by toJson.
Json accountKeysJson(const Account& a)
{
    Json j = {{"id", a.id}, {"identity_key", a.identityKey}, {"signing_key", a.signingKey},
        {"registration_id", a.registrationId}, {"signed_prekey", a.signedPrekey}};
    j["one_time_prekeys"] = Json::array();
    for (const Json& k : a.oneTimePrekeys)
        j["one_time_prekeys"].push_back(k);
    j["pq_signed_prekey"] = a.pqPrekey;
    j["devices"] = Json::array();
    for (const Device& d : a.devices)
        j["devices"].push_back(deviceJson(d));
    // An absent backup is written as null, and accountFromJson takes only text for one, so null
    // reads back as absent.
    j["backup"] = a.backup ? Json(*a.backup) : Json();
    return j;
}

// Reads both a register record, which holds keys and devices only, and an account of the file
// form, which adds queues and the rest. Fields read unconditionally with at are required and throw
// when missing; the others fall back to defaults.
Account accountFromJson(const Json& j)
{
    Account a;
    a.id = j.at("id").get<std::string>();
    a.identityKey = j.at("identity_key").get<std::string>();
    a.signingKey = j.at("signing_key").get<std::string>();
    a.registrationId = j.at("registration_id").get<int>();
    a.signedPrekey = j.at("signed_prekey");
    for (const Json& k : j.at("one_time_prekeys"))
        a.oneTimePrekeys.push_back(k);
    a.pqPrekey = j.value("pq_signed_prekey", Json());
    for (const Json& d : j.at("devices"))
        a.devices.push_back(deviceFromJson(d));
    if (j.contains("backup") && j["backup"].is_string())
        a.backup = j["backup"].get<std::string>();
    if (j.contains("seen_devices"))
        a.seenDevices = j.at("seen_devices").get<std::set<std::string>>();
    if (j.contains("revoked_devices")) // files of earlier relays have none
        a.revokedDevices = j.at("revoked_devices").get<std::set<std::string>>();
    if (j.contains("queues")) {
        for (const auto& [key, queue] : j.at("queues").items()) {
            MessageQueue& kept = a.queues[key];
            // Each queue gets its own copy here, so a message that queues shared before it was
            // written is no longer shared after loading.
            for (const Json& message : queue)
                kept.push_back(message);
        }
    }
    if (j.contains("backlog")) {
        for (const Json& m : j.at("backlog"))
            a.backlog.push_back(m);
    }
    a.lastSeenMs = j.value("last_seen_ms", qint64(0));
    return a;
}

std::string textAt(const Json& change, const char* key)
{
    return change.at(key).get<std::string>();
}

// Records and files of earlier relays carry the bytes themselves, without size or time.
Blob blobFromJson(const Json& j)
{
    Blob b{textAt(j, "owner"), textAt(j, "content_type"), j.value("size", qint64(0)),
        j.value("created_ms", qint64(0)), {}};
    if (j.contains("ciphertext")) {
        b.ciphertext = textAt(j, "ciphertext");
        // Four characters of Base64 stand for three bytes: 400 characters count as 300. Padding is
        // not deducted, so the figure can be up to two bytes high. It replaces any size read
        // above.
        b.size = qint64(b.ciphertext.size() / 4 * 3);
    }
    return b;
}

Json blobJson(const Blob& b)
{
    Json j = {
        {"owner", b.owner}, {"content_type", b.contentType}, {"size", b.size}, {"created_ms", b.createdMs}};
    if (!b.ciphertext.empty())
        j["ciphertext"] = b.ciphertext;
    return j;
}

} // namespace

Account& RelayState::existing(const Json& change)
{
    Account* a = account(textAt(change, "account"));
    if (!a)
        throw std::invalid_argument("change for an unknown account");
    return *a;
}

namespace {

// A device that joins for the first time (a restored or newly linked one) also gets the messages
// addressed to the whole account that the account's other devices have not acknowledged yet: they
// are sealed to the account, not to a device, so any device of the account can open them. Without
// this, whatever waited for a lost device would be lost with it. Oldest first, each once.
void copyAccountMessages(Account& a, const std::string& key)
{
    auto& queue = a.queues[key];
    // Starts with what the new queue already holds, so a message that came there through the
    // backlog is not copied again from another device's queue.
    std::set<std::string> ids;
    for (const Json& message : queue)
        ids.insert(textAt(message, "id"));
    std::vector<QueuedMessage> copies;
    for (const auto& [other, pending] : a.queues) {
        if (other == key)
            continue;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->contains("dev") || textAt(*it, "from") == a.id)
                continue;
            if (ids.insert(textAt(*it, "id")).second)
                copies.push_back(it.shared());
        }
    }
    // Copies were gathered queue by queue, so they are put in order of ts; one without ts counts
    // as 0 and comes first, and equal times keep their order. Times 30 from one queue and 10, 20
    // from another arrive as 10, 20, 30, behind anything already queued.
    std::stable_sort(copies.begin(), copies.end(), [](const QueuedMessage& x, const QueuedMessage& y) {
        return x->value("ts", qint64(0)) < y->value("ts", qint64(0));
    });
    for (QueuedMessage& message : copies)
        queue.push_back(std::move(message));
}

} // namespace

// Carries out one record. An unknown op throws rather than being skipped, and so does a record
// that lacks a field its op needs. Repeating an ack or blob_dropped changes nothing more, while
// each otk_taken removes another prekey from the front.
void RelayState::apply(const Json& change)
{
    const std::string kind = textAt(change, "op");
    if (kind == "message") {
        const bool backlog = change.at("backlog").get<bool>();
        queueMessage(textAt(change, "account"),
            backlog ? std::vector<std::string>() : change.at("keys").get<std::vector<std::string>>(), backlog,
            change.at("message"));
    } else if (kind == "ack") {
        acknowledge(textAt(change, "account"), textAt(change, "device"), textAt(change, "id"));
    } else if (kind == "seen") {
        Account& a = existing(change);
        const std::string key = textAt(change, "device");
        // insert tells whether the key is new. The backlog moves into the queue before the
        // copying, so that copyAccountMessages sees those ids and passes over them. The first
        // device seen empties the backlog; later newcomers get these messages as copies from its
        // queue, if they are still unacknowledged.
        const bool firstJoin = a.seenDevices.insert(key).second;
        auto& queue = a.queues[key];
        for (const Json& message : a.backlog)
            queue.push_back(message);
        a.backlog.clear();
        if (firstJoin)
            copyAccountMessages(a, key);
    } else if (kind == "register") {
        // Replaces any account with the same id as a whole; a register record carries no queues,
        // so those of the former account go too. The id is copied out before the move.
        Account a = accountFromJson(change.at("account"));
        const std::string id = a.id;
        accounts[id] = std::move(a);
    } else if (kind == "token") {
        // The right side is evaluated first, so an unknown account throws before an entry for the
        // hash is created.
        tokenHashes[textAt(change, "hash")] = existing(change).id;
    } else if (kind == "token_device") {
        const Account& a = existing(change);
        const std::string hash = textAt(change, "hash");
        const std::string deviceId = textAt(change, "device");
        // The device may have been dropped before this record is applied; its token is then
        // removed instead of bound. Otherwise emplace keeps an existing binding, so a token stays
        // with the first device it was bound to.
        if (a.revokedDevices.count(deviceId)) {
            tokenHashes.erase(hash);
            tokenDevices.erase(hash);
        } else {
            tokenDevices.emplace(hash, deviceId);
        }
    } else if (kind == "otk_taken") {
        Account& a = existing(change);
        if (!a.oneTimePrekeys.empty())
            a.oneTimePrekeys.pop_front();
    } else if (kind == "pq_prekey") {
        existing(change).pqPrekey = change.at("prekey");
    } else if (kind == "device") {
        Account& a = existing(change);
        const Device next = deviceFromJson(change.at("device"));
        // A dropped device id never returns through this op. A known one is replaced in its place,
        // which keeps the order of the list.
        if (a.revokedDevices.count(next.id))
            return;
        const auto it = std::find_if(
            a.devices.begin(), a.devices.end(), [&](const Device& d) { return d.id == next.id; });
        if (it != a.devices.end())
            *it = next;
        else
            a.devices.push_back(next);
    } else if (kind == "device_dropped") {
        Account& a = existing(change);
        const std::string deviceId = textAt(change, "device");
        a.devices.erase(std::remove_if(a.devices.begin(), a.devices.end(),
                            [&](const Device& d) { return d.id == deviceId; }),
            a.devices.end());
        a.queues.erase(deviceId);
        a.seenDevices.erase(deviceId);
        a.revokedDevices.insert(deviceId);
        // The account is compared as well, since another account may have a device with the same
        // id. The hash leaves tokenHashes first, while the iterator still points at it; erasing
        // the binding then yields the next element, so only the other branch advances.
        for (auto it = tokenDevices.begin(); it != tokenDevices.end();) {
            if (it->second == deviceId && tokenHashes.count(it->first) && tokenHashes.at(it->first) == a.id) {
                tokenHashes.erase(it->first);
                it = tokenDevices.erase(it);
            } else {
                ++it;
            }
        }
    } else if (kind == "backup") {
        existing(change).backup = textAt(change, "ciphertext");
    } else if (kind == "provision") {
        provisions[textAt(change, "rid")] = {textAt(change, "blob"), change.at("stored_ms").get<qint64>()};
    } else if (kind == "provision_taken") {
        provisions.erase(textAt(change, "rid"));
    } else if (kind == "blob") {
        blobs[textAt(change, "id")] = blobFromJson(change);
    } else if (kind == "blob_dropped") {
        blobs.erase(textAt(change, "id"));
    } else if (kind == "pow_spent") {
        spentPow[textAt(change, "challenge")] = change.at("expires_ms").get<qint64>();
    } else {
        throw std::invalid_argument("unknown change: " + kind);
    }
}

// The account is checked before anything is stored. With backlog set, keys are ignored; without
// it, an empty list of keys discards the message. A key that has no queue yet gets one.
void RelayState::queueMessage(
    const std::string& accountId, const std::vector<std::string>& keys, bool backlog, Json message)
{
    Account* a = account(accountId);
    if (!a)
        throw std::invalid_argument("change for an unknown account");
    if (backlog) {
        a->backlog.push_back(std::move(message));
        return;
    }
    if (keys.empty())
        return;
    if (!message.is_object())
        throw std::invalid_argument("a queued message is not an object");
    // One message, shared by the queues of every key.
    const QueuedMessage shared = queuedMessage(std::move(message));
    for (const std::string& key : keys)
        a->queues[key].push_back(shared);
}

// Removes the message from this device's queue only; other queues that share it keep theirs. An
// unknown queue or id changes nothing, whereas an unknown account throws.
void RelayState::acknowledge(
    const std::string& accountId, const std::string& deviceKey, const std::string& id)
{
    Account* a = account(accountId);
    if (!a)
        throw std::invalid_argument("change for an unknown account");
    const auto it = a->queues.find(deviceKey);
    if (it != a->queues.end())
        it->second.erase(id);
}

Json RelayState::registerRecord(const Account& account)
{
    return {{"op", "register"}, {"account", accountKeysJson(account)}};
}
// Takes the token itself but records only its hash; tokenDeviceRecord expects the hash already
// made.
Json RelayState::tokenRecord(const std::string& token, const std::string& accountId)
{
    return {{"op", "token"}, {"account", accountId}, {"hash", sha256Hex(token)}};
}
Json RelayState::tokenDeviceRecord(
    const std::string& tokenHash, const std::string& accountId, const std::string& deviceId)
{
    return {{"op", "token_device"}, {"account", accountId}, {"hash", tokenHash}, {"device", deviceId}};
}
Json RelayState::oneTimePrekeyTakenRecord(const std::string& accountId)
{
    return {{"op", "otk_taken"}, {"account", accountId}};
}
Json RelayState::pqPrekeyRecord(const std::string& accountId, const Json& prekey)
{
    return {{"op", "pq_prekey"}, {"account", accountId}, {"prekey", prekey}};
}
Json RelayState::deviceRecord(const std::string& accountId, const Device& device)
{
    return {{"op", "device"}, {"account", accountId}, {"device", deviceJson(device)}};
}
Json RelayState::deviceDroppedRecord(const std::string& accountId, const std::string& deviceId)
{
    return {{"op", "device_dropped"}, {"account", accountId}, {"device", deviceId}};
}
Json RelayState::backupRecord(const std::string& accountId, const std::string& ciphertext)
{
    return {{"op", "backup"}, {"account", accountId}, {"ciphertext", ciphertext}};
}
Json RelayState::provisionRecord(const std::string& rid, const Provision& provision)
{
    return {{"op", "provision"}, {"rid", rid}, {"blob", provision.blob}, {"stored_ms", provision.storedMs}};
}
Json RelayState::provisionTakenRecord(const std::string& rid)
{
    return {{"op", "provision_taken"}, {"rid", rid}};
}
Json RelayState::blobRecord(const std::string& id, const Blob& blob)
{
    Json record = {{"op", "blob"}, {"id", id}};
    record.update(blobJson(blob));
    return record;
}
Json RelayState::blobDroppedRecord(const std::string& id)
{
    return {{"op", "blob_dropped"}, {"id", id}};
}
qint64 RelayState::blobBytes(const std::string& accountId) const
{
    qint64 total = 0;
    for (const auto& [id, blob] : blobs) {
        if (blob.owner == accountId)
            total += blob.size;
    }
    return total;
}
Json RelayState::powSpentRecord(const std::string& challenge, qint64 expiresMs)
{
    return {{"op", "pow_spent"}, {"challenge", challenge}, {"expires_ms", expiresMs}};
}
Json RelayState::messageRecord(
    const std::string& accountId, const std::vector<std::string>& keys, bool backlog, Json message)
{
    Json record = {{"op", "message"}, {"account", accountId}, {"keys", keys}, {"backlog", backlog}};
    record["message"] = std::move(message);
    return record;
}
// Writes the members of messageRecord directly as text, so a message already dumped need not be
// parsed and dumped again. messageText has to be one complete JSON object, because it is inserted
// unchecked.
std::string RelayState::messageRecordText(const std::string& accountId, const std::vector<std::string>& keys,
    bool backlog, const std::string& messageText)
{
    std::string out;
    // Room for the line's break too, which the log adds.
    out.reserve(messageText.size() + accountId.size() + 64 * (keys.size() + 1));
    appendMessageRecordHead(out, accountId, keys, backlog);
    out += messageText;
    out += '}';
    return out;
}
// Stops right after the colon of the message member, leaving the object open; the caller has to
// add the message and the closing brace.
void RelayState::appendMessageRecordHead(
    std::string& out, const std::string& accountId, const std::vector<std::string>& keys, bool backlog)
{
    out += "{\"op\":\"message\",\"account\":";
    appendJsonString(out, accountId);
    out += ",\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, keys[i]);
    }
    out += backlog ? "],\"backlog\":true,\"message\":" : "],\"backlog\":false,\"message\":";
}
Json RelayState::ackRecord(const std::string& accountId, const std::string& deviceKey, const std::string& id)
{
    return {{"op", "ack"}, {"account", accountId}, {"device", deviceKey}, {"id", id}};
}
std::string RelayState::ackRecordText(
    const std::string& accountId, const std::string& deviceKey, const std::string& id)
{
    std::string out = "{\"op\":\"ack\",\"account\":";
    appendJsonString(out, accountId);
    out += ",\"device\":";
    appendJsonString(out, deviceKey);
    out += ",\"id\":";
    appendJsonString(out, id);
    out += '}';
    return out;
}
Json RelayState::deviceSeenRecord(const std::string& accountId, const std::string& deviceKey)
{
    return {{"op", "seen"}, {"account", accountId}, {"device", deviceKey}};
}

namespace {

// The file form's own dump settings: text that is not valid UTF-8 is replaced, never refused.
void dumpInto(std::string& out, const Json& json)
{
    appendJson(out, json);
}

// An object's dump without its closing brace, so more keys can follow.
void openObject(std::string& out, const Json& object)
{
    dumpInto(out, object);
    // The caller goes on with a comma, so object must have at least one member.
    out.pop_back();
}

template <typename Messages> void dumpMessages(std::string& out, const Messages& messages)
{
    out += '[';
    bool first = true;
    for (const Json& message : messages) {
        if (!first)
            out += ',';
        first = false;
        dumpInto(out, message);
    }
    out += ']';
}

// Everything of the file form but the accounts, which are written apart.
Json restJson(const RelayState& state)
{
    Json out = Json::object();
    out["token_hashes"] = state.tokenHashes;
    out["token_devices"] = state.tokenDevices;
    out["blobs"] = Json::object();
    for (const auto& [id, b] : state.blobs)
        out["blobs"][id] = blobJson(b);
    out["provisions"] = Json::object();
    for (const auto& [rid, p] : state.provisions)
        out["provisions"][rid] = {{"blob", p.blob}, {"stored_ms", p.storedMs}};
    out["spent_pow"] = state.spentPow;
    return out;
}

// An account without its queues and what follows them.
Json accountHeadJson(const Account& a)
{
    Json j = accountKeysJson(a);
    j["seen_devices"] = a.seenDevices;
    j["revoked_devices"] = a.revokedDevices;
    return j;
}

} // namespace

// Builds the file form as one Json tree, copying every message. snapshot and writeTo produce the
// same members as text, so a field added to the accounts here has to be added there too.
Json RelayState::toJson() const
{
    Json out = Json::object();
    out["version"] = 1;
    Json accountList = Json::array();
    for (const auto& [id, a] : accounts) {
        Json j = accountHeadJson(a);
        j["queues"] = Json::object();
        for (const auto& [key, queue] : a.queues)
            j["queues"][key] = Json(std::vector<Json>(queue.begin(), queue.end()));
        j["backlog"] = std::vector<Json>(a.backlog.begin(), a.backlog.end());
        j["last_seen_ms"] = a.lastSeenMs;
        accountList.push_back(std::move(j));
    }
    out["accounts"] = std::move(accountList);
    out.update(restJson(*this));
    return out;
}

// Keys and devices are dumped at once, while queued messages are held by shared pointer and dumped
// later by writeTo. Later changes to the state do not reach the snapshot: erase merely empties a
// slot of the queue, and the message lives on here.
StateSnapshot RelayState::snapshot(const Json& extra) const
{
    StateSnapshot out;
    out.accounts_.reserve(accounts.size());
    for (const auto& [id, a] : accounts) {
        StateSnapshot::AccountPart& part = out.accounts_.emplace_back();
        openObject(part.head, accountHeadJson(a));
        part.queues.reserve(a.queues.size());
        for (const auto& [key, queue] : a.queues) {
            StateSnapshot::Queue& kept = part.queues.emplace_back();
            kept.key = key;
            kept.messages.reserve(queue.size());
            for (auto it = queue.begin(); it != queue.end(); ++it)
                kept.messages.push_back(it.shared());
        }
        dumpMessages(part.backlog, a.backlog);
        part.lastSeenMs = a.lastSeenMs;
    }
    Json rest = restJson(*this);
    // Members of extra replace those of the same name in rest. It must be an object without
    // version or accounts, which writeTo writes itself.
    rest.update(extra);
    dumpInto(out.rest_, rest);
    out.rest_.erase(0, 1); // its opening brace is the accounts' comma's
    return out;
}

std::string StateSnapshot::toText(size_t expectedBytes) const
{
    std::string out;
    out.reserve(expectedBytes);
    // With the largest possible piece size nothing is handed on early, so the callback runs once
    // with the whole text.
    writeTo(
        [&out](std::string_view piece) {
            out += piece;
            return true;
        },
        std::numeric_limits<size_t>::max());
    return out;
}

// Gathers text and passes it to write in pieces that break after a message or an account. A piece
// other than the last has at least pieceBytes and may run over by whatever was added last. The
// view is valid only during the call, as the buffer is cleared afterwards. A false from write ends
// the work at once and is returned.
bool StateSnapshot::writeTo(const std::function<bool(std::string_view)>& write, size_t pieceBytes) const
{
    std::string out;
    // Hands on what has gathered once it is a piece; the rest goes at the end.
    auto handOn = [&](bool last) {
        if ((!last && out.size() < pieceBytes) || out.empty())
            return true;
        const bool written = write(out);
        out.clear();
        return written;
    };
    // An eighth is added for the overrun: 65536 gives 73728. The largest size_t is left out, as
    // the sum would overflow.
    if (pieceBytes != std::numeric_limits<size_t>::max())
        out.reserve(pieceBytes + pieceBytes / 8);
    out += "{\"version\":1,\"accounts\":[";
    bool firstAccount = true;
    for (const AccountPart& a : accounts_) {
        if (!firstAccount)
            out += ',';
        firstAccount = false;
        out += a.head;
        out += ",\"queues\":{";
        bool firstQueue = true;
        for (const Queue& queue : a.queues) {
            if (!firstQueue)
                out += ',';
            firstQueue = false;
            appendJsonString(out, queue.key);
            out += ':';
            out += '[';
            bool first = true;
            for (const QueuedMessage& message : queue.messages) {
                if (!first)
                    out += ',';
                first = false;
                dumpInto(out, *message);
                if (!handOn(false))
                    return false;
            }
            out += ']';
        }
        out += "},\"backlog\":";
        out += a.backlog;
        out += ",\"last_seen_ms\":";
        out += std::to_string(a.lastSeenMs);
        out += '}';
        if (!handOn(false))
            return false;
    }
    // rest_ has lost its opening brace but kept its closing one, which ends the document. It
    // always has members, so the comma is followed by one.
    out += "],";
    out += rest_;
    return handOn(true);
}

std::string RelayState::toText(const Json& extra) const
{
    return snapshot(extra).toText();
}

// Reads into a separate state and moves it over at the end, so a throw halfway leaves this one
// unchanged. Members with names not asked for here are ignored. Of two accounts with the same id,
// the later one stays.
void RelayState::fromJson(const Json& json)
{
    RelayState loaded;
    for (const Json& j : json.at("accounts")) {
        Account a = accountFromJson(j);
        const std::string id = a.id;
        loaded.accounts[id] = std::move(a);
    }
    loaded.tokenHashes = json.at("token_hashes").get<std::map<std::string, std::string>>();
    if (json.contains("token_devices")) // files of earlier relays have none
        loaded.tokenDevices = json.at("token_devices").get<std::map<std::string, std::string>>();
    for (const auto& [id, b] : json.at("blobs").items())
        loaded.blobs[id] = blobFromJson(b);
    for (const auto& [rid, p] : json.at("provisions").items())
        loaded.provisions[rid] = {p.at("blob").get<std::string>(), p.at("stored_ms").get<qint64>()};
    if (json.contains("spent_pow")) // files of earlier relays have none
        loaded.spentPow = json.at("spent_pow").get<std::map<std::string, qint64>>();
    *this = std::move(loaded);
}

} // namespace relay
