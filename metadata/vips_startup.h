#pragma once

namespace provenix {

// Starts libvips once for the process, with the settings every part of it relies on, and tells
// whether libvips is usable. Safe to call from any thread, as often as wanted.
//
// libvips' run-time compiled vector code stays off: the code memory it is compiled into is freed
// without a lock, so pipelines ending on several threads at once corrupt the heap. The plain and
// SIMD-intrinsic paths libvips falls back to are as fast for what this application does.
//
// libvips' operation cache stays off too: it answers a second open of a file by its name, so a file
// rewritten in place would be shown as it was; it would also keep each source's descriptor open
// after its pipeline ended. Every caller keeps its own caches of pictures.
bool startVips();

// Makes the start block libvips' untrusted loaders (the formats only sniffed from their content)
// before any caller can use libvips. Called before the first startVips(); later calls change nothing.
void blockUntrustedVipsLoaders();

// Writes into the environment what libvips' start would otherwise write there itself (its
// installation prefix, VIPSHOME), so that the start changes nothing in it. A thread that adds a
// variable moves the environment's table; another thread reading a variable at that moment (Qt
// reads TZ for every local time it shows) reads the freed table and crashes. Call it on the thread
// that starts the others, before any of them reads the environment; later calls change nothing.
// It runs before main in every program that links this start; startVipsInBackground() calls it
// again on its caller's thread.
void prepareVipsEnvironment();

// Starts libvips on a thread of its own (loading its modules takes tens of milliseconds), so that a
// program's start-up does not wait for it; a caller of startVips() meanwhile waits for that start.
// The thread is joined when the program ends.
void startVipsInBackground();

}  // namespace provenix
