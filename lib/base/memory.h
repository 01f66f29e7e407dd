// The C library allocator's settings for a long-running process whose threads come and go in bursts.
//
// glibc gives threads malloc arenas of their own, up to eight per core, and keeps what a thread freed in its
// arena for reuse; after a burst of connections, each with its threads, that memory stays resident in many
// half-empty arenas. A few shared arenas keep it in one place, and ReturnFreeMemory hands the free pages of
// every arena back to the system once the burst is over.
#pragma once

namespace vel {

// Caps the allocator at kAllocatorArenas arenas. Called first thing in main, before any thread starts.
inline constexpr int kAllocatorArenas = 2;
void LimitAllocatorArenas();

// Gives the free memory of every arena back to the system (the pages stay mapped and fault in again when
// used). Takes each arena's lock in turn: for when a burst has ended, not for a busy path.
void ReturnFreeMemory();

}  // namespace vel
