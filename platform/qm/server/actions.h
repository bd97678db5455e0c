// The changes a unit of work holds: puts and gets of messages.
#pragma once

#include <cstring>

#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

// A message not yet stored always has its body.
inline MessageRow row_of(const Object &q, const Message &m, const uint8_t *put_txn = nullptr) {
  return {static_cast<int64_t>(m.seq), q.name, &m.body->md, sizeof(KVMD), m.body->data, m.expires_at, put_txn};
}

// A put under syncpoint: the message waits, unseen, for the commit.
struct PutAction : UowAction {
  PutAction(ObjectPtr q, Message *m) : queue(std::move(q)), msg(m) {}
  void store_commit(Store &s) override {
    if (!msg->persistent) return;
    if (prepared)
      s.set_put_txn(static_cast<int64_t>(msg->seq), nullptr);
    else if (!queue->deleted)
      s.insert_message(row_of(*queue, *msg));
  }
  void store_backout(Store &s) override {
    if (prepared && msg->persistent) s.delete_message(static_cast<int64_t>(msg->seq));
  }
  void store_prepare(Store &s, const std::array<uint8_t, 16> &txid) override {
    if (!msg->persistent || queue->deleted) return;
    s.insert_message(row_of(*queue, *msg, txid.data()));
  }
  void commit(QueueManager &qm) override {
    if (queue->deleted) {
      qm.remove_message(*queue, msg);
      return;
    }
    msg->put_uow = nullptr;
    msg->stored = msg->persistent;
    qm.keep_body(*msg);
    qm.notify(*queue, msg->key);
    qm.arrived(*queue, *msg);
  }
  void backout(QueueManager &qm) override { qm.remove_message(*queue, msg); }
  ObjectPtr queue;
  Message *msg;
};

// A get under syncpoint: the message is held, then removed or returned.
struct GetAction : UowAction {
  GetAction(ObjectPtr q, Message *m) : queue(std::move(q)), msg(m) {}
  void store_commit(Store &s) override {
    if (msg->stored) s.delete_message(static_cast<int64_t>(msg->seq));
  }
  void store_backout(Store &s) override {
    if (!msg->stored || queue->deleted) return;
    KVMD md;
    if (msg->body) {
      md = msg->body->md;
    } else {
      std::vector<uint8_t> row;
      if (!s.read_message(static_cast<int64_t>(msg->seq), row, nullptr) || row.size() != sizeof md) return;
      std::memcpy(&md, row.data(), sizeof md);
    }
    md.BackoutCount = msg->backout_count + 1;
    s.update_message_md(static_cast<int64_t>(msg->seq), &md, sizeof md);
  }
  // Prepared, the message is named in its unit of work's row, not marked
  // in its own.
  void commit(QueueManager &qm) override {
    msg->stored = false;
    qm.remove_message(*queue, msg);
  }
  void backout(QueueManager &qm) override {
    if (queue->deleted) {
      qm.remove_message(*queue, msg);
      return;
    }
    msg->get_uow = nullptr;
    ++msg->backout_count;
    if (msg->body) ++msg->body->md.BackoutCount;
    if (queue->q) --queue->q->deq_count;
    qm.notify(*queue, msg->key);
    qm.arrived(*queue, *msg);
  }
  ObjectPtr queue;
  Message *msg;
};

// An update of a scratch pad in a unit of work: seen at once, lasting at
// commit, undone at backout.
struct PadAction : UowAction {
  explicit PadAction(PadPtr p) : pad(std::move(p)) {}
  void store_prepare(Store &s, const std::array<uint8_t, 16> &txid) override {
    s.put_pad_update(std::vector<uint8_t>(txid.begin(), txid.end()), pad->name, pad->data);
  }
  void store_commit(Store &s) override {
    if (!pad->deleted)
      s.put_pad(pad->name, pad->size, pad->data, std::vector<uint8_t>(pad->txid.begin(), pad->txid.end()));
  }
  void commit(QueueManager &) override {
    pad->committed = pad->data;
    pad->committed_txid = pad->txid;
    pad->pending = nullptr;
  }
  void backout(QueueManager &) override {
    pad->data = pad->committed;
    pad->txid = pad->committed_txid;
    pad->pending = nullptr;
  }
  bool counts_as_message() const override { return false; }
  PadPtr pad;
};

}  // namespace zvo::qm
