#include "platform/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tovarek::platform {
namespace {

#ifdef _WIN32
using LockLoader = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using UnlockLoader = LONG(NTAPI*)(ULONG, ULONG_PTR);

// Stands for a thread that is inside the loader when the process ends: one starting or ending
// (its attach and detach calls), or one loading a DLL. It speaks only once it has held the lock
// for far longer than any exit takes, so its line shows that the exit waited for it.
DWORD WINAPI holdLoaderLock(LPVOID holding) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto lock = reinterpret_cast<LockLoader>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  const auto unlock = reinterpret_cast<UnlockLoader>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  ULONG_PTR cookie = 0;
  if (lock == nullptr || unlock == nullptr || lock(0, nullptr, &cookie) != 0) return 1;
  SetEvent(holding);
  Sleep(20'000);
  const char line[] = "the exit waited for the loader\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  unlock(0, cookie);
  return 0;
}

void endWhileTheLoaderIsBusy() {
  const HANDLE holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(CreateThread(nullptr, 0, holdLoaderLock, holding, 0, nullptr));
  WaitForSingleObject(holding, INFINITE);
  endProcess(0);
}

TEST(EndProcess, WaitsForNoThreadInTheLoader) {
  EXPECT_EXIT(endWhileTheLoaderIsBusy(), testing::ExitedWithCode(0),
              testing::Not(testing::HasSubstr("waited")));
}
#endif

}  // namespace
}  // namespace tovarek::platform
