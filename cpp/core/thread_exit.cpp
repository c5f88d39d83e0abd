// Threads that the interpreter ends while they run our code.
//
// Once the interpreter has begun to finalise, a thread that asks for the GIL
// is not given it: the interpreter ends the thread with pthread_exit, which
// unwinds the thread's stack. Unwinding runs the cleanups of every C++ frame
// on the way, and ours hold Python references (pybind11 objects, the
// arguments and results of calls into Python), so each cleanup would drop a
// reference without the GIL, while the finalising thread frees the same
// objects: a crash at exit, or memory quietly corrupted. A daemon thread that
// is inside our code (a fit that calls back into Python, a kernel that runs
// with the GIL released) when the process ends is such a thread.
//
// Every module is linked with `--wrap=__gxx_personality_v0`, so the routine
// that the unwinder asks what to do in each of our frames is the one below.
// When the unwinding is a forced one (a thread being ended, not an
// exception) and the interpreter is finalising, the thread is parked instead:
// it blocks for good at the first of our frames that the unwinding reaches,
// before any of that frame's cleanups has run, holding no GIL and touching no
// Python object, and ends with the process. That is what later interpreters
// do themselves for every such thread. Any other unwinding, exceptions
// included, goes to the C++ runtime's routine unchanged.
#include <Python.h>

#include <unistd.h>
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && _Py_IsFinalizing()) {
        for (;;) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
