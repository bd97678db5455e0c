// Triggering: when a message reaches a queue whose trigger conditions hold,
// a trigger message goes to the queue's initiation queue, outside any unit
// of work, for the program that serves that queue (the channel initiator
// for transmission queues).
#include <algorithm>
#include <cstring>

#include "platform/qm/common/text.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

namespace {

// Messages that count for the trigger: available, of at least the trigger
// priority; counting stops at limit.
int32_t trigger_depth(Object &q, int32_t min_priority, int32_t limit) {
  int32_t n = 0;
  for (auto it = q.q->skip_held(); it != q.q->messages.end(); ++it) {
    const Message &m = *it->second;
    if (m.available() && m.priority >= min_priority && ++n >= limit) break;
  }
  return n;
}

}  // namespace

void QueueManager::arrived(Object &q, const Message &m) {
  if (!q.q || q.deleted || q.get_int(KVIA_TRIGGER_CONTROL) != KVTC_ON) return;
  int32_t type = q.get_int(KVIA_TRIGGER_TYPE);
  int32_t min_priority = q.get_int(KVIA_TRIGGER_MSG_PRIORITY);
  if (type == KVTT_NONE || m.priority < min_priority) return;
  switch (type) {
    case KVTT_FIRST:
      // The change from none to one.
      if (trigger_depth(q, min_priority, 2) == 1) fire_trigger(q);
      break;
    case KVTT_EVERY:
      fire_trigger(q);
      break;
    case KVTT_DEPTH:
      trigger_switched_on(q);
      break;
    default:
      break;
  }
}

void QueueManager::trigger_switched_on(Object &q) {
  if (!q.q || q.deleted || q.get_int(KVIA_TRIGGER_CONTROL) != KVTC_ON) return;
  int32_t type = q.get_int(KVIA_TRIGGER_TYPE);
  int32_t min_priority = q.get_int(KVIA_TRIGGER_MSG_PRIORITY);
  if (type == KVTT_FIRST && trigger_depth(q, min_priority, 1) >= 1) {
    fire_trigger(q);
  } else if (type == KVTT_DEPTH) {
    int32_t depth = std::max(q.get_int(KVIA_TRIGGER_DEPTH), 1);
    if (trigger_depth(q, min_priority, depth) < depth) return;
    if (!fire_trigger(q)) return;
    // A depth trigger fires once: the program it starts switches the
    // trigger on again when it is ready for the next one.
    q.set_int(KVIA_TRIGGER_CONTROL, KVTC_OFF);
    try {
      save_object(q);
    } catch (const StoreError &e) {
      log("trigger control of " + q.name + " could not be stored: " + e.what());
    }
  }
}

void QueueManager::initiation_queue_served(const Object &initq) {
  // Messages that waited while no one served the initiation queue trigger
  // now, as they would have then.
  std::vector<ObjectPtr> triggered;
  for (const auto &[n, q] : queues_)
    if (q->q && q.get() != &initq && q->get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON &&
        q->get_str(KVCA_INITIATION_Q_NAME) == initq.name)
      triggered.push_back(q);
  for (const auto &q : triggered) trigger_switched_on(*q);
}

bool QueueManager::fire_trigger(Object &q) {
  std::string initq_name = q.get_str(KVCA_INITIATION_Q_NAME);
  if (initq_name.empty()) return false;
  ObjectPtr initq = find_queue(initq_name);
  // Only a served initiation queue gets trigger messages.
  if (!initq || initq->kind != Kind::Local || !initq->q || initq.get() == &q || initq->q->open_input == 0)
    return false;
  if (initq->get_int(KVIA_INHIBIT_PUT) == KVQA_PUT_INHIBITED || initq->depth() >= initq->get_int(KVIA_MAX_Q_DEPTH)) {
    log("no trigger message for " + q.name + ": initiation queue " + initq_name + " is full or put inhibited");
    return false;
  }
  KVTM tm = KVTM_DEFAULT;
  set_field(tm.QName, q.name);
  set_field(tm.TriggerData, q.get_str(KVCA_TRIGGER_DATA));
  std::string process = q.get_str(KVCA_PROCESS_NAME);
  if (!process.empty()) {
    ObjectPtr p = find_object(Kind::Process, process);
    if (!p) {
      log("no trigger message for " + q.name + ": its process " + process + " is not defined");
      return false;
    }
    set_field(tm.ProcessName, process);
    tm.ApplType = p->get_int(KVIA_APPL_TYPE);
    set_field(tm.ApplId, p->get_str(KVCA_APPL_ID));
    set_field(tm.EnvData, p->get_str(KVCA_ENV_DATA));
    set_field(tm.UserData, p->get_str(KVCA_USER_DATA));
  }
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  std::memcpy(md.Format, KVFMT_TRIGGER, KV_FORMAT_LENGTH);
  md.MsgType = KVMT_DATAGRAM;
  md.Persistence = KVPER_NOT_PERSISTENT;
  md.Priority = initq->get_int(KVIA_DEF_PRIORITY);
  md.CodedCharSetId = ccsid();
  md.Encoding = KVENC_NATIVE;
  new_id(md.MsgId);
  md.PutApplType = KVAT_QMGR;
  set_field(md.PutApplName, name_);
  put_date_time(md.PutDate, md.PutTime);
  const auto *p = reinterpret_cast<const uint8_t *>(&tm);
  put_internal(*initq, md, std::vector<uint8_t>(p, p + sizeof tm));
  return true;
}

void QueueManager::put_internal(Object &q, const KVMD &md, std::vector<uint8_t> &&data) {
  auto m = std::make_unique<Message>();
  m->seq = next_seq_++;
  m->set_body(md, std::move(data));
  insert_message(q, std::move(m));
  ++q.q->enq_count;
  notify(q);
}

}  // namespace zvo::qm
