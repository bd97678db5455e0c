/*
 * Runs command processors against a live queue manager and reads back what they answer. A test
 * builds a request with Msg, whose calls append parameters and keep the header's count in step,
 * and hands it to CommandBench::run. That calls the processor with a context pointing at the
 * bench's own descriptors and buffers, then drains the reply queue and parses each message into a
 * Response. The constructor must have connected and opened the reply queue before anything can
 * run. The remaining helpers define, fill and query queues over the same connection, or probe
 * loopback ports.
 */
#include "tests/lib/command/command_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "lib/common/fields.h"

namespace zvo::test {
namespace {

// Copies the bytes because the pointer may fall anywhere in a message buffer and need not be
// aligned. The value is taken in the machine's own byte order, as wr writes it.
int32_t rd(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Appending can move the vector's storage, so a header pointer taken before this call must not be
// used after it.
void wr(std::vector<uint8_t> &b, int32_t v) {
  uint8_t x[4];
  std::memcpy(x, &v, 4);
  b.insert(b.end(), x, x + 4);
}
std::string trimmed(const char *p, size_t n) { return zvo::field_text(p, n); }

pcmSPI_OBJECT object(int32_t type, const std::string &name) {
  pcmSPI_OBJECT o{};
  std::memcpy(o.StrucId, "LOS ", 4);
  o.Version = 1;
  o.ObjectType = type;
  zvo::set_field(o.ObjectName, name);
  std::memset(o.UserIdentifier, ' ', sizeof o.UserIdentifier);
  return o;
}

}  // namespace

// Starts a message that is only a header: 36 is its length, nine integers of four bytes, and the
// last field is the parameter count, zero until bump raises it.
Msg::Msg(int32_t command, int32_t type) {
  pcmCMD_HEADER h{type, 36, 1, command, 1, 1, 0, 0, 0};
  bytes_.resize(sizeof h);
  std::memcpy(bytes_.data(), &h, sizeof h);
}

void Msg::bump() { header()->ParmCount++; }

Msg &Msg::integer(int32_t id, int32_t value) {
  wr(bytes_, KVCFT_INTEGER);
  wr(bytes_, 16);
  wr(bytes_, id);
  wr(bytes_, value);
  bump();
  return *this;
}

// A negative strLength means the text's own size. A larger one pads the text with blanks and a
// smaller one cuts it.
Msg &Msg::string(int32_t id, const std::string &text, int32_t strLength) {
  const int32_t n = strLength < 0 ? static_cast<int32_t>(text.size()) : strLength;
  const int32_t length = pcmSTR_PARM_LEN(n);
  wr(bytes_, KVCFT_STRING);
  wr(bytes_, length);
  wr(bytes_, id);
  wr(bytes_, 0);
  wr(bytes_, n);
  std::string body = text;
  // The two fills differ: blanks up to n belong to the string and are counted in its length, while
  // the NULs after them only fill the parameter out to its full length. "QM*" with strLength 8
  // becomes three characters and five blanks, with a counted length of 8.
  body.resize(static_cast<size_t>(n), ' ');
  body.resize(static_cast<size_t>(length - 20), '\0');
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bump();
  return *this;
}

Msg &Msg::int_list(int32_t id, const std::vector<int32_t> &values) {
  wr(bytes_, pcmTYPE_INTEGER_LIST);
  // The fixed part is four integers, 16 bytes, so three values give a length of 28 and an empty
  // list gives 16.
  wr(bytes_, 16 + 4 * static_cast<int32_t>(values.size()));
  wr(bytes_, id);
  wr(bytes_, static_cast<int32_t>(values.size()));
  for (int32_t v : values) wr(bytes_, v);
  bump();
  return *this;
}

Msg &Msg::string_list(int32_t id, const std::vector<std::string> &items, int32_t strLength) {
  const int32_t count = static_cast<int32_t>(items.size());
  const int32_t length = pcmSTR_LIST_PARM_LEN(count, strLength);
  wr(bytes_, KVCFT_STRING_LIST);
  wr(bytes_, length);
  wr(bytes_, id);
  wr(bytes_, 0);
  wr(bytes_, count);
  wr(bytes_, strLength);
  std::string body;
  for (const auto &i : items) {
    std::string s = i;
    // Each item takes exactly strLength bytes, since the reader finds item k at k times that
    // width. "A" and "BCD" at width 4 are stored as "A   BCD ".
    s.resize(static_cast<size_t>(strLength), ' ');
    body += s;
  }
  body.resize(static_cast<size_t>(length - 24), '\0');
  bytes_.insert(bytes_.end(), body.begin(), body.end());
  bump();
  return *this;
}

// With counted false the bytes lie beyond the last parameter the header knows of, which makes the
// message longer than its parameters account for.
Msg &Msg::raw(const std::vector<uint8_t> &bytes, bool counted) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  if (counted) bump();
  return *this;
}

Msg &Msg::parm_count(int32_t count) {
  header()->ParmCount = count;
  return *this;
}

// The first parameter with the id wins when there are several. The pointer refers into parms and
// lasts only as long as that vector is unchanged.
const Parm *Response::find(int32_t id) const {
  for (const auto &p : parms) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// A parameter of another type gives the fallback too, so a string under this id is not mistaken
// for the integer 0.
int32_t Response::int_of(int32_t id, int32_t otherwise) const {
  const Parm *p = find(id);
  return p != nullptr && p->type == KVCFT_INTEGER ? p->value : otherwise;
}

// The marker keeps a missing parameter apart from an empty string. A parameter that is present but
// not a string gives empty text.
std::string Response::text_of(int32_t id) const {
  const Parm *p = find(id);
  return p != nullptr ? p->text : std::string("<absent>");
}

// Starts after the header's stated length and steps from one parameter to the next by each one's
// own length. On failure the header, the bytes and the parameters read so far stay in out.
bool parse_response(const uint8_t *data, size_t length, Response *out) {
  if (length < sizeof(pcmCMD_HEADER)) return false;
  std::memcpy(&out->header, data, sizeof out->header);
  out->bytes.assign(data, data + length);
  size_t at = static_cast<size_t>(out->header.Length);
  for (int32_t i = 0; i < out->header.ParmCount; ++i) {
    // Sixteen bytes is the smallest parameter, so type, length, id and the word after them can be
    // read once this holds.
    if (at + 16 > length) return false;
    Parm p;
    p.type = rd(data + at);
    const int32_t len = rd(data + at + 4);
    p.id = rd(data + at + 8);
    // A length under 16 would let the next step land inside this parameter, or not move on at all.
    if (len < 16 || at + static_cast<size_t>(len) > length) return false;
    switch (p.type) {
      case KVCFT_INTEGER:
        p.value = rd(data + at + 12);
        break;
      case KVCFT_STRING: {
        const int32_t n = rd(data + at + 16);
        if (n < 0 || 20 + n > len) return false;
        p.text = trimmed(reinterpret_cast<const char *>(data + at + 20), static_cast<size_t>(n));
        break;
      }
      case pcmTYPE_INTEGER_LIST: {
        const int32_t n = rd(data + at + 12);
        if (n < 0 || 16 + 4 * n > len) return false;
        for (int32_t k = 0; k < n; ++k) p.values.push_back(rd(data + at + 16 + 4 * k));
        break;
      }
      case KVCFT_STRING_LIST: {
        const int32_t n = rd(data + at + 16);
        const int32_t w = rd(data + at + 20);
        if (n < 0 || w < 0 || 24 + n * w > len) return false;
        for (int32_t k = 0; k < n; ++k) {
          p.items.push_back(trimmed(reinterpret_cast<const char *>(data + at + 24 + k * w), static_cast<size_t>(w)));
        }
        break;
      }
      default:
        return false;
    }
    out->parms.push_back(p);
    at += static_cast<size_t>(len);
  }
  // Bytes left over after the last counted parameter are a failure as well, so a count that is too
  // low is noticed.
  return at == length;
}

// If the connection fails, the constructor records a test failure and returns early, with the
// context still zeroed and the reply handle still at its unopened value.
CommandBench::CommandBench(const std::string &qm) : qm_(std::make_unique<QueueManagerProcess>(qm)) {
  int32_t cc = 0;
  int32_t reason = 0;
  zrtKVCONN(qm_->padded_name().c_str(), &hconn_, &cc, &reason);
  if (cc == KVCC_FAILED) {
    ADD_FAILURE() << "connect failed " << reason;
    return;
  }
  define_local(reply_q_);
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, reply_q_);
  KVOPEN(hconn_, &od, KVOO_OUTPUT, &hreply_, &cc, &reason);
  EXPECT_EQ(cc, KVCC_OK) << "open reply queue " << reason;

  KVMD md = KVMD_DEFAULT;
  // Copied before md is turned into a reply, so the request descriptor keeps the default type and
  // format.
  request_md_ = md;
  md.MsgType = KVMT_REPLY;
  std::memcpy(md.Format, KVFMT_ADMIN, 8);
  reply_md_ = md;
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  reply_pmo_ = pmo;
  zvo::set_field(request_md_.ReplyToQ, reply_q_);
  zvo::set_field(request_md_.ReplyToQMgr, qm_->name());
  zvo::set_field(request_md_.UserIdentifier, "tester");

  reply_buffer_.assign(pcmMSG_BUFFER_SIZE, 0);
  command_buffer_.assign(pcmMSG_BUFFER_SIZE, 0);
  // The context holds plain pointers to members of this bench, so it is valid only while the bench
  // lives, and the two buffers must not be resized after this point.
  ctx_.hConn = hconn_;
  ctx_.Subpool = xcsIC_SYSTEM_SUBPOOL;
  ctx_.hReplyQ = hreply_;
  ctx_.pReplyMD = &reply_md_;
  ctx_.pReplyPMO = &reply_pmo_;
  ctx_.pRequestMD = &request_md_;
  ctx_.pReplyBuffer = reply_buffer_.data();
  ctx_.pCommandBuffer = command_buffer_.data();
  ctx_.ReplyTextSize = 0;
  // The name is padded with blanks to 48 and has no terminator, so it must be no longer than 48
  // characters.
  std::memset(ctx_.QMName, ' ', 48);
  std::memcpy(ctx_.QMName, qm_->name().data(), qm_->name().size());
  std::memset(ctx_.QMIdentifier, ' ', 48);
}

// A handle still at 0xFFFFFFFF was never obtained and is skipped. The queue is closed while the
// connection is open, and the queue manager goes last because members are destroyed after this
// body.
CommandBench::~CommandBench() {
  int32_t cc = 0;
  int32_t reason = 0;
  if (hreply_ != 0xFFFFFFFFu) KVCLOSE(hconn_, &hreply_, 0, &cc, &reason);
  if (hconn_ != 0xFFFFFFFFu) KVDISC(&hconn_, &cc, &reason);
}

// Resets the context fields that belong to one command, so that runs can follow each other on one
// bench. The reply queue is read to its end afterwards, so a message already lying there would be
// counted among the responses.
CommandBench::Outcome CommandBench::run(pcmPROCESSOR_FN processor, Msg &msg) {
  Outcome o;
  ctx_.Command = msg.header()->Command;
  ctx_.ReplySeqNumber = 1;
  ctx_.ReplyPutFailed = 0;
  ctx_.pErrorInserts = nullptr;
  o.result = processor(&ctx_, msg.size(), msg.header(), &o.cc, &o.reason);
  for (const auto &bytes : drain(reply_q_)) {
    Response r;
    EXPECT_TRUE(parse_response(bytes.data(), bytes.size(), &r)) << "a response that does not walk";
    o.responses.push_back(r);
  }
  return o;
}

// A command without a table entry is a test failure and returns the default outcome, whose
// completion code is -1.
CommandBench::Outcome CommandBench::run(Msg &msg) {
  const pcmPROCESSOR_ENTRY *e = zvo::command::find_processor(msg.header()->Command);
  if (e == nullptr) {
    ADD_FAILURE() << "no processor for " << msg.header()->Command;
    return {};
  }
  return run(e->pProcessor, msg);
}

std::vector<Response> CommandBench::notices() {
  std::vector<Response> out;
  for (const auto &b : drain("SYSTEM.CLUSTER.COMMAND.QUEUE")) {
    Response r;
    EXPECT_TRUE(parse_response(b.data(), b.size(), &r)) << "a notice that does not walk";
    out.push_back(r);
  }
  return out;
}

std::vector<int32_t> reasons(const CommandBench::Outcome &o) {
  std::vector<int32_t> r;
  for (const auto &resp : o.responses) r.push_back(resp.header.Reason);
  return r;
}

// Reads until the queue reports no message. The gets do not wait, so a message that arrives after
// the last one is not collected, and they run outside a syncpoint, so each removal stands without
// a commit.
std::vector<std::vector<uint8_t>> CommandBench::drain(const std::string &queue) {
  std::vector<std::vector<uint8_t>> out;
  int32_t cc = 0;
  int32_t reason = 0;
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, queue);
  KVHOBJ h = 0xFFFFFFFFu;
  KVOPEN(hconn_, &od, KVOO_INPUT_AS_Q_DEF, &h, &cc, &reason);
  if (cc == KVCC_FAILED) {
    ADD_FAILURE() << "open " << queue << " for input: " << reason;
    return out;
  }
  for (;;) {
    // The descriptor and options start from their defaults on each turn, so nothing written by one
    // get carries over into the next.
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_NO_SYNCPOINT;
    std::vector<uint8_t> buffer(1 << 20);
    int32_t length = 0;
    KVGET(hconn_, h, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &reason);
    if (cc == KVCC_FAILED) {
      EXPECT_EQ(reason, KVRC_NO_MSG_AVAILABLE);
      break;
    }
    buffer.resize(static_cast<size_t>(length));
    out.push_back(std::move(buffer));
  }
  KVCLOSE(hconn_, &h, 0, &cc, &reason);
  return out;
}

int32_t CommandBench::depth(const std::string &queue) { return queue_int(queue, KVIA_CURRENT_Q_DEPTH); }

void CommandBench::put(const std::string &queue, const std::string &data) {
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, queue);
  KVMD md = KVMD_DEFAULT;
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  int32_t cc = 0;
  int32_t reason = 0;
  KVPUT1(hconn_, &od, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc, &reason);
  ASSERT_EQ(cc, KVCC_OK) << "put to " << queue << ": " << reason;
}

// Splits the pairs into parallel arrays of ids and values, as the define call takes them. A
// warning is accepted; only a failed completion counts against the test.
void CommandBench::define_local(const std::string &name, const std::vector<std::pair<int32_t, int32_t>> &ints) {
  pcmSPI_OBJECT o = object(LPI_OT_LOCAL_Q, name);
  std::vector<int32_t> ids;
  std::vector<int32_t> values;
  for (const auto &[id, v] : ints) {
    ids.push_back(id);
    values.push_back(v);
  }
  // One element more than there are ids keeps the array from being empty when no attributes are
  // given.
  std::vector<int32_t> reasons(ids.size() + 1);
  int32_t cc = 0;
  int32_t reason = 0;
  lpiSPIDefine(hconn_, 1, &o, "SYSTEM.DEFAULT.LOCAL.QUEUE", static_cast<int32_t>(ids.size()), ids.data(),
               static_cast<int32_t>(values.size()), values.data(), 0, "", reasons.data(), &cc, &reason);
  ASSERT_NE(cc, KVCC_FAILED) << "define " << name << ": " << reason;
}

// Returns -1 when the inquiry fails. A caller that must tell this from a stored value passes
// reasonOut, which is 0 unless the call failed.
int32_t CommandBench::queue_int(const std::string &name, int32_t selector, int32_t *reasonOut) {
  pcmSPI_OBJECT o = object(LPI_OT_Q, name);
  int32_t value[4] = {-1, -1, -1, -1};
  int32_t cc = 0;
  int32_t reason = 0;
  lpiSPIInq1(hconn_, &o, 1, &selector, 1, 0, value, &cc, &reason);
  if (reasonOut != nullptr) *reasonOut = cc == KVCC_FAILED ? reason : 0;
  return cc == KVCC_FAILED ? -1 : value[0];
}

// Returns an empty string on failure, which looks the same as a blank attribute unless reasonOut
// is read.
std::string CommandBench::queue_string(const std::string &name, int32_t selector, int32_t length, int32_t *reasonOut) {
  pcmSPI_OBJECT o = object(LPI_OT_Q, name);
  std::vector<char> buffer(static_cast<size_t>(length) + 16, '\0');
  int32_t cc = 0;
  int32_t reason = 0;
  lpiSPIInq1(hconn_, &o, 1, &selector, 0, length, buffer.data(), &cc, &reason);
  if (reasonOut != nullptr) *reasonOut = cc == KVCC_FAILED ? reason : 0;
  return cc == KVCC_FAILED ? std::string() : zvo::field_text(buffer.data(), static_cast<size_t>(length));
}

// Every failed inquiry counts as "does not exist", whatever its reason.
bool CommandBench::queue_exists(const std::string &name) {
  int32_t reason = 0;
  queue_int(name, KVIA_Q_TYPE, &reason);
  return reason == 0;
}

// The port is left at zero for the bind, so the system picks a free one, and getsockname then
// reads which one it was.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Makes a real connection and closes it at once, so a listener sees a caller that sends nothing.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zvo::test
