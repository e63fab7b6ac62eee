// The fault sites of the crash children (crash_child and quaver_child): functions that raise one
// hardware fault each. They are exported C functions that are never inlined, so that a report's
// top frame names them.
#pragma once

extern "C" {
// Writes through a null pointer (SIGSEGV).
void CrashChildWriteNull();
// Writes one byte to the page (SIGSEGV when it is read-only).
void CrashChildWritePage(char* page);
// Writes to an address that is not canonical: a general protection fault (SIGSEGV).
void CrashChildGeneralProtection();
// Runs an undefined instruction (SIGILL).
void CrashChildBadInstruction();
// Divides an integer by zero (SIGFPE).
int CrashChildDivide();
// Divides a double by zero with the trap for it on (SIGFPE).
double CrashChildFloatDivide();
// Touches a shared mapping beyond the end of its file (SIGBUS); 2 when it cannot be set up.
int CrashChildBusError();
// Recurses until the thread's stack is used up (SIGSEGV).
int CrashChildRecurse(int depth);
}
