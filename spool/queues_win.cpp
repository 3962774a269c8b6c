// The Windows spooler through winspool. A service that runs as LocalService sees the machine's
// printers, not the printer connections of a user.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_text.hpp"
#include "spool/queues.hpp"

namespace tovarek::spool {
namespace {

// The code is fetched before any string is built, because an allocation may change the thread's
// last error. Call this directly after the failed function, before any other system call.
std::string lastError(std::string_view call) {
  const DWORD code = GetLastError();
  return std::string(call) + ": " + platform::systemMessage(code);
}

// The printer's status bits in the system's own terms, for the reason text.
std::string statusWords(DWORD status) {
  // The order here is the order of the words in the text: a printer both out of paper and offline
  // gives "paper out, offline". Activity bits such as printing are left out, so a busy printer
  // without problems has an empty reason.
  static const std::pair<DWORD, const char*> kWords[] = {
      {PRINTER_STATUS_PAUSED, "paused"},
      {PRINTER_STATUS_ERROR, "error"},
      {PRINTER_STATUS_PENDING_DELETION, "pending deletion"},
      {PRINTER_STATUS_PAPER_JAM, "paper jam"},
      {PRINTER_STATUS_PAPER_OUT, "paper out"},
      {PRINTER_STATUS_MANUAL_FEED, "manual feed"},
      {PRINTER_STATUS_PAPER_PROBLEM, "paper problem"},
      {PRINTER_STATUS_OFFLINE, "offline"},
      {PRINTER_STATUS_OUTPUT_BIN_FULL, "output bin full"},
      {PRINTER_STATUS_NOT_AVAILABLE, "not available"},
      {PRINTER_STATUS_TONER_LOW, "toner low"},
      {PRINTER_STATUS_NO_TONER, "no toner"},
      {PRINTER_STATUS_USER_INTERVENTION, "user intervention"},
      {PRINTER_STATUS_OUT_OF_MEMORY, "out of memory"},
      {PRINTER_STATUS_DOOR_OPEN, "door open"},
      {PRINTER_STATUS_SERVER_UNKNOWN, "server unknown"},
      {PRINTER_STATUS_POWER_SAVE, "power save"},
  };
  std::string words;
  for (const auto& [bit, word] : kWords) {
    if (!(status & bit)) continue;
    if (!words.empty()) words += ", ";
    words += word;
  }
  return words;
}

// Turns one spooler record into a QueueInfo for both the listing and the check before a job. The
// default mark stays false for the listing to set.
QueueInfo describe(const PRINTER_INFO_2W& p) {
  QueueInfo info;
  info.name = platform::narrow(p.pPrinterName ? p.pPrinterName : L"");
  const DWORD s = p.Status;
  // Paused is tested first, so a paused printer that is also offline counts as stopped and
  // spoolRawBlocking refuses it. Bits such as error or paper jam do not pick a state; they appear
  // only in the reason.
  if (s & PRINTER_STATUS_PAUSED) {
    info.state = QueueState::stopped;
  } else if ((s & PRINTER_STATUS_OFFLINE) || (p.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE)) {
    info.state = QueueState::offline;
  } else if (s & (PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING | PRINTER_STATUS_BUSY)) {
    info.state = QueueState::printing;
  } else {
    info.state = QueueState::idle;
  }
  info.reason = statusWords(s);
  // Working offline is an attribute and not a status bit, so statusWords cannot see it. The word
  // is supplied here when no status bit gave any.
  if (info.reason.empty() && (p.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE)) {
    info.reason = "offline";
  }
  return info;
}

std::string defaultQueue() {
  DWORD size = 0;
  // Called without a buffer just to learn the length; it fails by design and leaves the size at 0
  // when there is no default printer.
  GetDefaultPrinterW(nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetDefaultPrinterW(name.data(), &size)) return {};
  // The size counts the terminating null: "Desk" reports 5 and is cut to 4. With the null kept,
  // the name would not equal the one in the printer list.
  name.resize(size > 0 ? size - 1 : 0);
  return platform::narrow(name);
}

// Owns an opened printer handle, so each return from spoolRawBlocking closes it. Build it only
// after OpenPrinterW has succeeded; copies are barred because two owners would close the same
// handle twice.
class Printer {
 public:
  explicit Printer(HANDLE h) : h_(h) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { ClosePrinter(h_); }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::vector<QueueInfo>> listQueuesBlocking() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  std::vector<BYTE> buffer;
  DWORD needed = 0, count = 0;
  // The list may grow between the two calls: ask again while it does.
  for (int attempt = 0;; ++attempt) {
    // The first round passes an empty buffer and learns the size needed. Counting from 0 to 3
    // allows four calls in all before a list that keeps growing is reported as a failure.
    if (EnumPrintersW(flags, nullptr, 2, buffer.data(), DWORD(buffer.size()), &needed, &count)) {
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 3) {
      return Failure{lastError("EnumPrintersW")};
    }
    buffer.resize(needed);
  }
  const std::string fallback = defaultQueue();
  std::vector<QueueInfo> queues;
  // The records hold pointers to strings stored in the same buffer, so the buffer has to stay
  // alive and unresized until describe() has converted each one.
  const auto* printers = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    QueueInfo info = describe(printers[i]);
    info.isDefault = info.name == fallback;
    queues.push_back(std::move(info));
  }
  return queues;
}

SpoolOutcome spoolRawBlocking(const std::string& name, const std::string& document,
                              std::span<const char> bytes) {
  using Kind = SpoolOutcome::Kind;
  const auto fail = [&](Kind kind, std::string cause) {
    return SpoolOutcome{kind, queueFailure(name, cause)};
  };
  std::wstring wideName = platform::widen(name);
  PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ACCESS_USE};
  HANDLE handle = nullptr;
  if (!OpenPrinterW(wideName.data(), &handle, &access)) {
    return fail(Kind::OpenFailed, lastError("OpenPrinterW"));
  }
  Printer printer(handle);

  // A paused queue would take the job and hold it; the job is to fail now instead.
  DWORD needed = 0;
  // This call only asks for the size. If the state cannot be read here or below, the job is not
  // refused for it: StartDocPrinterW decides.
  GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<BYTE> info(needed);
    if (GetPrinterW(printer.get(), 2, info.data(), needed, &needed)) {
      const QueueInfo queue = describe(*reinterpret_cast<const PRINTER_INFO_2W*>(info.data()));
      if (queue.state == QueueState::stopped) {
        std::string cause = "stopped";
        if (!queue.reason.empty()) cause += ": " + queue.reason;
        return fail(Kind::OpenFailed, cause);
      }
    }
  }

  std::wstring docName = platform::widen(document);
  wchar_t rawType[] = L"RAW";
  // The null output file sends the job to the printer and not to a file. The structure only points
  // at the name and type, so both must outlive the StartDocPrinterW call.
  DOC_INFO_1W doc{docName.data(), nullptr, rawType};
  if (StartDocPrinterW(printer.get(), 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
    // A queue whose print processor refuses raw data says so here, before any byte.
    return fail(Kind::OpenFailed, lastError("StartDocPrinterW"));
  }
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The cap of 64 KiB also keeps the length within a DWORD, however large the document is.
    const DWORD n = DWORD(std::min(kPiece, bytes.size() - at));
    DWORD written = 0;
    const BOOL ok = WritePrinter(printer.get(), const_cast<char*>(bytes.data() + at), n, &written);
    // Success with no byte taken counts as a failure, since the position would not move and the
    // loop would not end. There is no system error to quote then, hence the fixed text.
    if (!ok || written == 0) {
      std::string cause =
          ok ? std::string("WritePrinter: no byte taken") : lastError("WritePrinter");
      // Nothing of a document cut short is to print.
      AbortPrinter(printer.get());
      return fail(Kind::WriteFailed, std::move(cause));
    }
    // Advances by what was taken, not by what was offered. With 100,000 bytes, if the first piece
    // of 65,536 is taken only up to 40,000, the next round offers the remaining 60,000 from there.
    at += written;
  }
  if (!EndDocPrinter(printer.get())) {
    // The text is taken before AbortPrinter, which may replace the last error.
    std::string cause = lastError("EndDocPrinter");
    AbortPrinter(printer.get());
    return fail(Kind::WriteFailed, std::move(cause));
  }
  return {};
}

}  // namespace tovarek::spool
