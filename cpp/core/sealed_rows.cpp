#include "core/sealed_rows.hpp"

#include <algorithm>
#include <vector>

namespace vl::sealed_rows {

namespace {

// The enrolled arrays, by address: each is kept alive by its writer while it
// is here, so an address cannot be reused by another object meanwhile. The
// name carries a version, so a record of another layout is never read.
struct Record {
    std::vector<PyObject*> live;
};

Record& record() {
    // The shared entry is made once and never moved or freed, so this
    // module's copy of the pointer stays right.
    static Record* shared = &pybind11::get_or_create_shared_data<Record>("velmar_ts_libs.sealed_rows.v1");
    return *shared;
}

}  // namespace

void enroll(pybind11::handle storage) {
    auto& live = record().live;
    if (std::find(live.begin(), live.end(), storage.ptr()) == live.end()) live.push_back(storage.ptr());
}

void withdraw(pybind11::handle storage) {
    auto& live = record().live;
    live.erase(std::remove(live.begin(), live.end(), storage.ptr()), live.end());
}

bool enrolled(pybind11::handle storage) {
    const auto& live = record().live;
    return std::find(live.begin(), live.end(), storage.ptr()) != live.end();
}

}  // namespace vl::sealed_rows
