// Sealed rows: storage arrays whose values only their writer can change, and
// which it changes only in rows it has not handed out yet. A reader that has
// checked the first rows of such an array may trust them for as long as the
// array stays enrolled, and read only the rows added since.
//
// The writer enrolls the very array object (identity, not its type or any
// attribute, which any class can copy); it keeps a reference to it while it
// is enrolled and withdraws it before letting the array be written by anyone
// else or released. The enrolment is one record per interpreter, kept in
// pybind11's data shared by every extension module of the process: a writer
// and a reader in two modules that import neither each other nor a common
// module meet there at run time (each module links its own copy of this code,
// so a static variable here would give each its own record), and no Python
// code can add to it. Every call needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace vl::sealed_rows {

// Enrolls `storage`; the caller holds a reference to it until it withdraws it.
void enroll(pybind11::handle storage);

// Withdraws `storage`; nothing happens when it is not enrolled.
void withdraw(pybind11::handle storage);

// Whether `storage` itself is enrolled now.
bool enrolled(pybind11::handle storage);

}  // namespace vl::sealed_rows
