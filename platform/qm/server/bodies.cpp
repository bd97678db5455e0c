// Message bodies: in memory for every message the store does not have, and
// within a budget for those it has, read back from the store when a get or
// browse needs one that was dropped or never read since the start.
#include <algorithm>
#include <cstring>

#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

namespace {

// A body read from the store brings the next few of its queue with it: a
// getter that takes one usually takes the next.
constexpr size_t kReadAhead = 32;

}  // namespace

void Message::take_index(const KVMD &md) {
  std::memcpy(msg_id, md.MsgId, sizeof msg_id);
  std::memcpy(correl_id, md.CorrelId, sizeof correl_id);
  priority = md.Priority;
  backout_count = md.BackoutCount;
}

void Message::set_body(const KVMD &md, std::vector<uint8_t> &&data) {
  take_index(md);
  length = static_cast<uint32_t>(data.size());
  if (!body) body = std::make_unique<MessageBody>();
  body->md = md;
  body->data = std::move(data);
}

Message::~Message() {
  if (cache) cache->remove(*this);
}

BodyCache::~BodyCache() {
  for (Message *m = oldest_; m != nullptr;) {
    Message *next = m->newer;
    m->cache = nullptr;
    m->older = m->newer = nullptr;
    m = next;
  }
}

size_t BodyCache::cost(const Message &m) {
  return m.body ? sizeof(MessageBody) + m.body->data.size() : 0;
}

void BodyCache::add(Message &m) {
  if (m.cache == this || !m.body) return;
  m.cache = this;
  m.older = newest_;
  m.newer = nullptr;
  if (newest_)
    newest_->newer = &m;
  else
    oldest_ = &m;
  newest_ = &m;
  bytes_ += cost(m);
  trim(&m);
}

void BodyCache::remove(Message &m) {
  if (m.cache != this) return;
  (m.older ? m.older->newer : oldest_) = m.newer;
  (m.newer ? m.newer->older : newest_) = m.older;
  m.older = m.newer = nullptr;
  m.cache = nullptr;
  bytes_ -= std::min(bytes_, cost(m));
}

void BodyCache::set_budget(size_t bytes) {
  budget_ = bytes;
  trim(nullptr);
}

void BodyCache::trim(const Message *keep) {
  Message *m = newest_;
  while (bytes_ > budget_ && m != nullptr) {
    Message *next = m->older;
    if (m != keep) {
      remove(*m);
      m->body.reset();
    }
    m = next;
  }
}

void QueueManager::keep_body(Message &m) {
  if (m.stored) bodies_.add(m);
}

void QueueManager::drop_body(Message &m) {
  if (!m.stored || !m.body) return;
  bodies_.remove(m);
  m.body.reset();
}

bool QueueManager::read_body(Message &m) {
  std::vector<uint8_t> md, data;
  try {
    if (!store_->read_message(static_cast<int64_t>(m.seq), md, &data)) {
      log("message " + std::to_string(m.seq) + " is missing from the store");
      return false;
    }
  } catch (const StoreError &e) {
    log("a message could not be read from the store: " + std::string(e.what()));
    return false;
  }
  return take_body(m, std::move(md), std::move(data));
}

bool QueueManager::take_body(Message &m, std::vector<uint8_t> &&md, std::vector<uint8_t> &&data) {
  if (md.size() != sizeof(KVMD)) {
    log("message " + std::to_string(m.seq) + " has a damaged descriptor in the store");
    return false;
  }
  m.body = std::make_unique<MessageBody>();
  std::memcpy(&m.body->md, md.data(), sizeof(KVMD));
  // What happened to it since the start is known here, not in its row,
  // when a store write of a backout failed.
  m.body->md.BackoutCount = m.backout_count;
  m.length = static_cast<uint32_t>(data.size());
  m.body->data = std::move(data);
  bodies_.add(m);
  return true;
}

MessageBody *QueueManager::body_of(Object &q, Message &m) {
  if (m.body) return m.body.get();
  // m and the next ones of its queue, as many as fit without dropping any
  // other body.
  std::vector<Message *> wanted{&m};
  size_t bytes = sizeof(MessageBody) + m.length;
  if (q.q)
    for (auto it = q.q->messages.upper_bound(m.key); it != q.q->messages.end() && wanted.size() <= kReadAhead; ++it) {
      Message &next = *it->second;
      if (next.body || !next.stored || !next.available()) continue;
      bytes += sizeof(MessageBody) + next.length;
      if (!bodies_.room_for(bytes)) break;
      wanted.push_back(&next);
    }
  std::sort(wanted.begin(), wanted.end(), [](const Message *a, const Message *b) { return a->seq < b->seq; });
  const uint64_t lo = wanted.front()->seq, hi = wanted.back()->seq;
  // Rows close together are read in one pass, the others one by one.
  if (wanted.size() > 1 && hi - lo < 4 * wanted.size()) {
    size_t i = 0;
    try {
      store_->read_messages(
          static_cast<int64_t>(lo), static_cast<int64_t>(hi),
          [&](int64_t seq) {
            while (i < wanted.size() && wanted[i]->seq < static_cast<uint64_t>(seq)) ++i;
            return i < wanted.size() && wanted[i]->seq == static_cast<uint64_t>(seq);
          },
          [&](int64_t, std::vector<uint8_t> &&md, std::vector<uint8_t> &&data) {
            take_body(*wanted[i], std::move(md), std::move(data));
          });
    } catch (const StoreError &e) {
      log("messages could not be read from the store: " + std::string(e.what()));
    }
  } else {
    for (Message *w : wanted)
      if (w != &m) read_body(*w);
  }
  if (!m.body) read_body(m);
  return m.body.get();
}

void QueueManager::set_body_budget(size_t bytes) { bodies_.set_budget(bytes); }

}  // namespace zvo::qm
