/*
 * Sends one six-byte packet out through the link and one reply back in over a pseudo-terminal,
 * then checks that a closed link refuses to write.
 */
#include "link_fixture.h"

#include <gtest/gtest.h>

namespace {

TEST(SerialLink, RoundTrip) {
  TMainQueue Main;
  TPty Pty;
  ASSERT_GE(Pty.Master, 0);
  TSerialLink Link(Main.Poster());
  TRecorder Rec;
  Rec.Attach(Link);
  Link.CommPort = Pty.Path;
  Link.BaudRate = 19200;
  ASSERT_TRUE(Link.OpenPort());

  const TBytes Packet{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  ASSERT_TRUE(Link.WritePort(Packet.data(), static_cast<std::uint16_t>(Packet.size())));
  EXPECT_EQ(Pty.Receive(Packet.size()), Packet);

  const TBytes Reply{0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
  ASSERT_TRUE(Pty.Send(Reply));
  // Posted tasks run only while Main is pumped, so Rec stays empty until here.
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Chunks.size() == 1; }));
  EXPECT_EQ(Rec.Chunks[0], Reply);
  Link.ClosePort();
  EXPECT_FALSE(Link.WritePort(Packet.data(), 6));
}

}  // namespace
