// SPDX-License-Identifier: MIT
#include "server/member_table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

std::string Line(std::string_view name, std::string_view ip) {
  return std::string(name).append(kFrom).append(ip);
}

class MemberTableTest : public ::testing::Test {
 protected:
  // The online list as its lines.
  StringList Listed() { return DecodeOnlineList(table.GetOnlineList(CollectLiveHandles(port))); }

  FakePort port;
  MemberTable table;
};

TEST_F(MemberTableTest, EmptyTableAndTableWithoutConnectionsListNobody) {
  EXPECT_EQ(Bytes(table.GetOnlineList(CollectLiveHandles(port))), Bytes(""));
  table.ADDList("sky", "192.168.0.5", 7);
  EXPECT_EQ(Bytes(table.GetOnlineList(CollectLiveHandles(port))), Bytes(""));
}

TEST_F(MemberTableTest, ADDListAppendsEveryLoginAsGiven) {
  table.ADDList("sky", "192.168.0.5", 3);
  table.ADDList("", "192.168.0.5", 5);
  table.ADDList("sky", "192.168.0.7", 4);
  ASSERT_EQ(table.ClientCount(), 3u);
  ASSERT_EQ(table.ClientTable().size(), 3u);
  const auto& t = table.ClientTable();
  EXPECT_EQ(
      (std::vector<std::string>{t[0].Name, t[0].IP, t[1].Name, t[1].IP, t[2].Name, t[2].IP}),
      (std::vector<std::string>{"sky", "192.168.0.5", "", "192.168.0.5", "sky", "192.168.0.7"}));
  EXPECT_EQ((std::vector<Handle>{t[0].SocketHandle, t[1].SocketHandle, t[2].SocketHandle}),
            (std::vector<Handle>{3, 5, 4}));
}

// Two members give the 47-byte text of the worked example, in table order
// even when their connections are listed the other way round.
TEST_F(MemberTableTest, ListsInTableOrderNotConnectionOrder) {
  FakeConnection& first = port.Accept();
  FakeConnection& second = port.Accept();
  table.ADDList("sky", "192.168.0.5", second.Id());
  table.ADDList("sea", "192.168.0.7", first.Id());
  EXPECT_EQ(Bytes(table.GetOnlineList(CollectLiveHandles(port))),
            FromHex("22 73 6B 79 20 20 A8 D3 A6 DB 3A 31 39 32 2E 31 36 38 2E 30 2E 35 22 0A"
                    "22 73 65 61 20 20 A8 D3 A6 DB 3A 31 39 32 2E 31 36 38 2E 30 2E 37 22"));
}

TEST_F(MemberTableTest, ConnectionWithoutLoginAddsNothing) {
  FakeConnection& member = port.Accept();
  port.Accept();
  table.ADDList("sky", "192.168.0.5", member.Id());
  EXPECT_EQ(Listed(), (StringList{Line("sky", "192.168.0.5")}));
}

TEST_F(MemberTableTest, SameNicknameTwiceGivesTwoLines) {
  FakeConnection& a = port.Accept();
  FakeConnection& b = port.Accept();
  table.ADDList("sky", "192.168.0.5", a.Id());
  table.ADDList("sky", "192.168.0.6", b.Id());
  EXPECT_EQ(Listed(), (StringList{Line("sky", "192.168.0.5"), Line("sky", "192.168.0.6")}));
}

// A second login on a connection ends its first entry: one live entry per
// connection, its latest login, and an ended entry lets go of its texts.
TEST_F(MemberTableTest, SecondLoginOnAConnectionEndsItsFirstEntry) {
  FakeConnection& a = port.Accept();
  FakeConnection& b = port.Accept();
  table.ADDList("sky", "192.168.0.5", a.Id());
  table.ADDList("sea", "192.168.0.7", b.Id());
  table.ADDList("sky2", "192.168.0.5", a.Id());
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7"), Line("sky2", "192.168.0.5")}));

  EXPECT_TRUE(table.ServerCloseSocket(a.Id()));
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7")}));
  EXPECT_EQ(table.ClientCount(), 3u);
  const auto& t = table.ClientTable();
  EXPECT_EQ((std::vector<Handle>{t[0].SocketHandle, t[1].SocketHandle, t[2].SocketHandle}),
            (std::vector<Handle>{0, b.Id(), 0}));
  EXPECT_EQ((StringList{t[0].Name, t[0].IP, t[2].Name, t[2].IP}), (StringList{"", "", "", ""}));
  EXPECT_EQ(t[0].Name.capacity(), std::string().capacity());
  EXPECT_FALSE(table.ServerCloseSocket(a.Id()));
}

// A connection that logs in again and again keeps one entry; the ended ones
// are dropped from the table once they are most of it, so the table stays
// the size of the room, and the order of the live entries is kept.
TEST_F(MemberTableTest, EndedEntriesAreDroppedAndTheTableStaysSmall) {
  FakeConnection& a = port.Accept();
  FakeConnection& b = port.Accept();
  table.ADDList("sea", "192.168.0.7", b.Id());
  const std::string name(64, 'n');
  std::size_t largest = 0;
  for (int i = 0; i < 100000; ++i) {
    table.ADDList(name, "192.168.0.5", a.Id());
    largest = std::max(largest, table.ClientCount());
  }
  EXPECT_LE(largest, 2100u);
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7"), Line(name, "192.168.0.5")}));
  table.ServerCloseSocket(b.Id());
  EXPECT_EQ(Listed(), (StringList{Line(name, "192.168.0.5")}));
}

TEST_F(MemberTableTest, CloseOfAHandleNobodyHoldsChangesNothing) {
  FakeConnection& a = port.Accept();
  table.ADDList("sky", "192.168.0.5", a.Id());
  for (const Handle handle : {Handle{0}, kInvalidHandle, a.Id() + 1}) {
    SCOPED_TRACE(handle);
    EXPECT_FALSE(table.ServerCloseSocket(handle));
    EXPECT_EQ(table.ClientTable()[0].SocketHandle, a.Id());
    EXPECT_EQ(Listed(), StringList{Line("sky", "192.168.0.5")});
  }
  EXPECT_TRUE(table.ServerCloseSocket(a.Id()));
  EXPECT_EQ(table.LiveCount(), 0u);
  EXPECT_FALSE(table.ServerCloseSocket(a.Id()));
}

// A connection that has gone leaves an orphaned entry: closed or released,
// it is not listed, and no later connection, which the port gives another
// handle, brings it back.
TEST_F(MemberTableTest, OrphanedEntryIsNeverListedAgain) {
  FakeConnection& gone = port.Accept();
  FakeConnection& stays = port.Accept();
  table.ADDList("sky", "192.168.0.5", gone.Id());
  table.ADDList("sea", "192.168.0.7", stays.Id());

  gone.Close();
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7")}));
  port.Release(gone);
  FakeConnection& later = port.Accept();
  EXPECT_NE(later.Id(), gone.Id());
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7")}));
  table.ADDList("moon", "192.168.0.8", later.Id());
  EXPECT_EQ(Listed(), (StringList{Line("sea", "192.168.0.7"), Line("moon", "192.168.0.8")}));
}

TEST_F(MemberTableTest, EndedEntryStaysEnded) {
  FakeConnection& a = port.Accept();
  table.ADDList("sky", "192.168.0.5", a.Id());
  EXPECT_EQ(Listed(), StringList{Line("sky", "192.168.0.5")});
  table.ServerCloseSocket(a.Id());
  EXPECT_EQ(Bytes(table.GetOnlineList(CollectLiveHandles(port))), Bytes(""));
  // A handle of 0 is never a live connection's: such an entry starts ended.
  table.ADDList("zero", "192.168.0.6", 0);
  EXPECT_EQ(Bytes(table.GetOnlineList(CollectLiveHandles(port))), Bytes(""));
}

}  // namespace
}  // namespace chat::test
