#include "platform/send_queue.hpp"

// After the Asio headers, which bring in winsock2.h in the order it needs.
#include <mstcpip.h>
#include <ws2tcpip.h>

namespace tovarek::platform {
namespace {

// Windows 10 1703 and later; the compiler's headers may predate them. Layout of version 0 of the
// answer, field for field.
constexpr DWORD kSioTcpInfo = 0xD8000027;  // _WSAIORW(IOC_VENDOR, 39)
struct TcpInfoV0 {
  int State;  // TCPSTATE; 0 is closed
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

std::optional<SendQueue> sendQueue(boost::asio::ip::tcp::socket& socket, std::uint64_t written) {
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info,
               &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  // BytesInFlight counts only what has been sent; what the stack holds unsent is what was
  // written less what went out (retransmissions count twice in BytesOut).
  const std::uint64_t sentOnce =
      info.BytesOut >= info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
  const std::uint64_t unsent = written > sentOnce ? written - sentOnce : 0;
  return SendQueue{std::uint64_t(info.BytesInFlight) + unsent, info.State == 0};
}

}  // namespace tovarek::platform
