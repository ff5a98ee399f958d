/*
 * Checks the one-line text that records a packet's verdict and metadata in a capture, both as it
 * is written and as it is read back. Verdict and Record build a plain record, the tests change the
 * fields they care about, and Comment turns the record into text through AppendVerdictComment. The
 * text is compared letter by letter and then given to ReadVerdictComment, which must restore the
 * same fields. Further tests hold the reader to exactly the written form, the writer to a greatest
 * length, and RecordedVerdict::Of to the decision it is given.
 */
#include "netfilter/capture/comment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netfilter/decision.h"

namespace {

using netfilter::Decision;
using netfilter::Hook;
using netfilter::RejectWith;
using netfilter::detail::AppendVerdictComment;
using netfilter::detail::CaptureRecord;
using netfilter::detail::InterfaceNames;
using netfilter::detail::LooksLikeVerdictComment;
using netfilter::detail::ReadVerdictComment;
using netfilter::detail::RecordedVerdict;

// The word is laid out as the kernel's verdict: the verdict in the low bits, 0x8000 as the bypass
// flag, and for a queue verdict (3) the queue number in the upper 16 bits. The other fields keep
// their defaults, which stand for nothing extra done.
RecordedVerdict Verdict(std::uint32_t word) {
  RecordedVerdict verdict;
  verdict.verdict = word;
  return verdict;
}

// The common starting point, an IPv4 packet coming in on eth0. Fields not set here show in the
// expected texts as their defaults, such as mark=0x0, or as no word at all, as with the other
// three interfaces.
CaptureRecord Record(std::optional<RecordedVerdict> verdict) {
  CaptureRecord record;
  record.queue = 0;
  record.id = 42;
  record.hook = Hook::kLocalIn;
  record.hw_protocol = 0x0800;
  record.in_interface = "eth0";
  record.verdict = verdict;
  return record;
}

// Starts from an empty string, so that the result holds the comment alone and can be compared
// whole.
std::string Comment(const CaptureRecord& record) {
  std::string comment;
  AppendVerdictComment(record, comment);
  return comment;
}

// The record serves twice, as what is written and as what reading the text must give back.
struct Case {
  std::string name;
  CaptureRecord record;
  std::string want;
};

/// Checks every field a comment holds.
void ExpectSameFields(const CaptureRecord& got, const CaptureRecord& want) {
  EXPECT_EQ(got.in_interface, want.in_interface);
  EXPECT_EQ(got.out_interface, want.out_interface);
  EXPECT_EQ(got.phys_in_interface, want.phys_in_interface);
  EXPECT_EQ(got.phys_out_interface, want.phys_out_interface);
  EXPECT_EQ(got.mark, want.mark);
  EXPECT_EQ(got.hook, want.hook);
  EXPECT_EQ(got.hw_protocol, want.hw_protocol);
  EXPECT_EQ(got.queue, want.queue);
  EXPECT_EQ(got.id, want.id);
  // Compares the verdict as a whole, its marks and flags included; a record without a verdict
  // matches only another without one.
  EXPECT_EQ(got.verdict, want.verdict);
}

// Each verdict and field as the comment spells it, and read back to the same record.
TEST(CaptureCommentTest, WritesEachFieldAndReadsItBack) {
  // A reject is a drop (word 0) with the kind of answer kept beside it, which is why the text has
  // both verdict=drop and a reject word.
  RecordedVerdict rejected = Verdict(0);
  rejected.reject = RejectWith::kPortUnreachable;
  // 3 | 7 << 16 | 0x8000 is 0x00078003, written as queue:7+bypass.
  RecordedVerdict everything = Verdict(3 | (7U << 16U) | 0x8000U);
  // The mark the verdict sets, written as set-mark, is apart from the mark the packet came with,
  // which stays 0x0 in this record.
  everything.mark = 0x9;
  everything.conn_mark = 0xFFFFFFFF;
  everything.payload_replaced = true;
  everything.release = true;
  everything.after_close = true;
  RecordedVerdict reset = Verdict(0);
  reset.reject = RejectWith::kTcpReset;
  RecordedVerdict admin = Verdict(0);
  admin.reject = RejectWith::kAdminProhibited;
  admin.release = true;

  CaptureRecord all_interfaces = Record(Verdict(1));
  all_interfaces.out_interface = "br-lan";
  all_interfaces.phys_in_interface = "swp1";
  all_interfaces.phys_out_interface = "swp2.100";
  all_interfaces.mark = 0xDEADBEEF;
  all_interfaces.hook = Hook::kForward;
  // The greatest values of 16 and 32 bits, which must pass here just as one more must be refused
  // in RefusesWhatItDidNotWrite.
  all_interfaces.queue = 65535;
  all_interfaces.id = 4294967295;
  all_interfaces.hw_protocol = 0x86DD;
  CaptureRecord no_interface = Record(Verdict(5));
  // An empty name leaves out the whole in= word, since the reader refuses a word with nothing
  // after the equals sign.
  no_interface.in_interface = {};
  no_interface.hook = Hook::kPostRouting;
  // The view below is given its length, 12, because the name holds a NUL, at which a view made
  // from the literal alone would end.
  CaptureRecord odd_names = Record(Verdict(4));
  // Each byte a name can hold, and what would break the form: a space, '=', '%', a newline, a NUL, not UTF-8.
  odd_names.in_interface = std::string_view("a b=c%d\ne\0f\xff", 12);
  // Bytes above ASCII are escaped one by one even when they form valid UTF-8: the two bytes of the
  // last letter become %C3%A9.
  odd_names.out_interface = "caf\xc3\xa9";
  odd_names.hook = Hook::kLocalOut;
  CaptureRecord odd_hook = Record(std::nullopt);
  // A hook value without a name is written as its plain number, and the reader takes that number
  // back.
  odd_hook.hook = static_cast<Hook>(7);

  // The word order is part of the form: verdict and what belongs to it, then queue, id, hook, mark
  // and hw-protocol, then the interfaces that have a name. Number widths are fixed too. A verdict
  // without a name has eight hex digits, hw-protocol has four, and marks have no padding. The
  // bypass flag has a spelling only on a queue verdict, so accept with 0x8000 comes out as
  // 0x00008001.
  const std::vector<Case> cases = {
      {"accept", Record(Verdict(1)),
       "nfqueue/1 verdict=accept queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"drop", Record(Verdict(0)),
       "nfqueue/1 verdict=drop queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"reject with a port unreachable", Record(rejected),
       "nfqueue/1 verdict=drop reject=port-unreachable queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"reject with a reset", Record(reset),
       "nfqueue/1 verdict=drop reject=tcp-reset queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"the release verdict, a reject", Record(admin),
       "nfqueue/1 verdict=drop reject=admin-prohibited release-verdict queue=0 id=42 hook=input mark=0x0 "
       "hw-protocol=0x0800 in=eth0"},
      {"queue on with bypass, marks, payload, release, after close", Record(everything),
       "nfqueue/1 verdict=queue:7+bypass set-mark=0x9 set-connmark=0xffffffff payload-replaced release-verdict "
       "after-close queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"queue on without bypass", Record(Verdict(3 | (65535U << 16U))),
       "nfqueue/1 verdict=queue:65535 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"a word of no name", Record(Verdict(2)),
       "nfqueue/1 verdict=0x00000002 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"the bypass flag on another verdict", Record(Verdict(0x8001)),
       "nfqueue/1 verdict=0x00008001 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"no verdict", Record(std::nullopt),
       "nfqueue/1 verdict=none queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0"},
      {"every interface, the largest numbers", all_interfaces,
       "nfqueue/1 verdict=accept queue=65535 id=4294967295 hook=forward mark=0xdeadbeef hw-protocol=0x86dd in=eth0 "
       "out=br-lan phys-in=swp1 phys-out=swp2.100"},
      {"stop, no interface", no_interface,
       "nfqueue/1 verdict=stop queue=0 id=42 hook=postrouting mark=0x0 hw-protocol=0x0800"},
      {"repeat, names with odd bytes", odd_names,
       "nfqueue/1 verdict=repeat queue=0 id=42 hook=output mark=0x0 hw-protocol=0x0800 in=a%20b%3Dc%25d%0Ae%00f%FF "
       "out=caf%C3%A9"},
      {"a hook of no name", odd_hook,
       "nfqueue/1 verdict=none queue=0 id=42 hook=7 mark=0x0 hw-protocol=0x0800 in=eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string comment = Comment(c.record);
    // An expectation only, so that a change in spelling still lets the reading below run and shows
    // whether both sides moved together.
    EXPECT_EQ(comment, c.want);
    // A new record for each case, so that a field the reader fails to set cannot be covered up by
    // the case before.
    CaptureRecord read;
    InterfaceNames names;
    ASSERT_TRUE(ReadVerdictComment(comment, read, names));
    ExpectSameFields(read, c.record);
  }
}

// Reading the same comment into a record that holds another's leaves nothing of the other.
TEST(CaptureCommentTest, ReadingReplacesEveryField) {
  CaptureRecord full = Record(Verdict(1));
  full.out_interface = "out0";
  full.phys_in_interface = "p0";
  full.phys_out_interface = "p1";
  // Has no verdict and no interface, so each of these must go from a value to nothing on the
  // second reading.
  CaptureRecord sparse = Record(std::nullopt);
  sparse.in_interface = {};
  InterfaceNames names;
  // The same record takes both readings on purpose; with a new one for the second, leftovers could
  // not show.
  CaptureRecord read;
  ASSERT_TRUE(ReadVerdictComment(Comment(full), read, names));
  ASSERT_TRUE(ReadVerdictComment(Comment(sparse), read, names));
  ExpectSameFields(read, sparse);
}

// Anything but a comment exactly as ours are written reads as not ours.
TEST(CaptureCommentTest, RefusesWhatItDidNotWrite) {
  const std::string good = "nfqueue/1 verdict=accept queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800 in=eth0";
  InterfaceNames names;
  CaptureRecord read;
  // Shows that the unchanged text is accepted, so that a refusal below comes from what the case
  // changed.
  ASSERT_TRUE(ReadVerdictComment(good, read, names));
  // Each record has one accepted spelling, so even harmless variants are refused: 00 for 0, hook=1
  // where the name is input, %0a for %0A, %65 for a plain e. Bounds are tried one past the
  // greatest value, such as 65536 and 4294967296. The cases that cut four characters off the good
  // text remove eth0 and keep "in=".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"the tag alone", "nfqueue/1"},
      {"another version", "nfqueue/2 verdict=accept queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"someone's own comment", "dropped by hand, see ticket 12"},
      {"no verdict word", "nfqueue/1 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"no queue", "nfqueue/1 verdict=accept id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"no id", "nfqueue/1 verdict=accept queue=0 hook=input mark=0x0 hw-protocol=0x0800"},
      {"no hook", "nfqueue/1 verdict=accept queue=0 id=42 mark=0x0 hw-protocol=0x0800"},
      {"no mark", "nfqueue/1 verdict=accept queue=0 id=42 hook=input hw-protocol=0x0800"},
      {"no hw-protocol", "nfqueue/1 verdict=accept queue=0 id=42 hook=input mark=0x0"},
      {"a word twice", good + " in=eth1"},
      {"words out of order", "nfqueue/1 verdict=accept id=42 queue=0 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a verdict's word after the queue's",
       "nfqueue/1 verdict=accept queue=0 id=42 hook=input mark=0x0 "
       "hw-protocol=0x0800 set-mark=0x1"},
      {"an unknown word", good + " colour=red"},
      {"an unknown flag", good + " urgent"},
      {"two spaces", "nfqueue/1 verdict=accept  queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a trailing space", good + " "},
      {"an unknown verdict", "nfqueue/1 verdict=maybe queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a queue past 65535", "nfqueue/1 verdict=queue:65536 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a queue number past 65535", "nfqueue/1 verdict=drop queue=65536 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"an id past 32 bits", "nfqueue/1 verdict=drop queue=0 id=4294967296 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a negative id", "nfqueue/1 verdict=drop queue=0 id=-1 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a leading zero", "nfqueue/1 verdict=drop queue=00 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"a mark without 0x", "nfqueue/1 verdict=drop queue=0 id=42 hook=input mark=7 hw-protocol=0x0800"},
      {"a mark past 32 bits", "nfqueue/1 verdict=drop queue=0 id=42 hook=input mark=0x100000000 hw-protocol=0x0800"},
      {"a hw-protocol past 16 bits", "nfqueue/1 verdict=drop queue=0 id=42 hook=input mark=0x0 hw-protocol=0x10000"},
      {"an unknown hook", "nfqueue/1 verdict=drop queue=0 id=42 hook=inbound mark=0x0 hw-protocol=0x0800"},
      {"a named hook by number", "nfqueue/1 verdict=drop queue=0 id=42 hook=1 mark=0x0 hw-protocol=0x0800"},
      {"an unknown reject",
       "nfqueue/1 verdict=drop reject=politely queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"no verdict yet a mark set",
       "nfqueue/1 verdict=none set-mark=0x1 queue=0 id=42 hook=input mark=0x0 hw-protocol=0x0800"},
      {"an empty name", good.substr(0, good.size() - 4)},
      {"a space in a name", good + "%20x y"},
      {"a cut escape", good + "%2"},
      {"an escape not in hex", good + "%GG"},
      {"an escape in lower case", good + "%0a"},
      {"a plain byte escaped", good.substr(0, good.size() - 4) + "%65th0"},
      {"an unescaped byte", good + "\xc3\xa9"},
  };
  for (const auto& [name, comment] : cases) {
    SCOPED_TRACE(name);
    // Only the answer is checked; what a refused reading leaves in the record is not specified
    // here.
    EXPECT_FALSE(ReadVerdictComment(comment, read, names));
  }
  // This test of the tag is looser than reading: it also accepts another version's text, which
  // ReadVerdictComment refuses above.
  EXPECT_TRUE(LooksLikeVerdictComment("nfqueue/2 whatever"));
  EXPECT_FALSE(LooksLikeVerdictComment("dropped by hand"));
}

// No comment is longer than a reader keeps: every word at its longest, names longer than a comment holds.
TEST(CaptureCommentTest, TheLongestCommentFitsWhatAReaderKeeps) {
  // Sets each optional part at once, with numbers at their longest, for the sake of length and not
  // as a likely verdict. A word added to the form has to be added here too, or the limit is no
  // longer tested against the longest text.
  RecordedVerdict verdict = Verdict(3 | (65535U << 16U) | 0x8000U);
  verdict.reject = RejectWith::kAdminProhibited;
  verdict.mark = 0xFFFFFFFF;
  verdict.conn_mark = 0xFFFFFFFF;
  verdict.payload_replaced = verdict.release = verdict.after_close = true;
  // Each 0xff byte is written as %FF, three characters for one, so 100 bytes would take 300 if the
  // name were not cut.
  const std::string name(100, '\xff');
  CaptureRecord record = Record(verdict);
  record.in_interface = record.out_interface = record.phys_in_interface = record.phys_out_interface = name;
  record.hook = Hook::kPostRouting;
  record.mark = 0xFFFFFFFF;
  record.queue = 65535;
  record.id = 0xFFFFFFFF;
  record.hw_protocol = 0xFFFF;
  const std::string comment = Comment(record);
  EXPECT_LE(comment.size(), netfilter::detail::kMostCommentLength);
  CaptureRecord read;
  InterfaceNames names;
  ASSERT_TRUE(ReadVerdictComment(comment, read, names));
  // The cut counts bytes of the name, not characters of the escaped text, so no escape is split
  // and the reader gets a clean prefix.
  EXPECT_EQ(read.in_interface, name.substr(0, netfilter::detail::kMostNameInComment));
}

TEST(CaptureCommentTest, RecordsADecisionAsItIsGiven) {
  const RecordedVerdict plain = RecordedVerdict::Of(Decision::Drop());
  EXPECT_EQ(plain, Verdict(0));
  // Queue 5 with bypass gives 0x00058003, and the new payload is recorded by its flag. Both marks
  // are set to different values, so that a mix-up of the two would show.
  const RecordedVerdict full =
      RecordedVerdict::Of(Decision::ToQueue(5, true).WithMark(1).WithConnMark(2).WithPayload({0x45, 0}));
  RecordedVerdict want = Verdict(3 | (5U << 16U) | 0x8000U);
  want.mark = 1;
  want.conn_mark = 2;
  want.payload_replaced = true;
  EXPECT_EQ(full, want);
  RecordedVerdict rejected = Verdict(0);
  rejected.reject = RejectWith::kTcpReset;
  EXPECT_EQ(RecordedVerdict::Of(Decision::Reject(RejectWith::kTcpReset)), rejected);
}

}  // namespace
