// The administrator's command line over the same data folder: setup codes,
// machines, jobs, runs, web restores, snapshots, the release offer and fault
// rules. Works while the server runs (SQLite serialises the writers).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "store.h"

namespace devserver {

// Runs one admin subcommand; prints its answer to `out`.
Status runAdmin(Store& store, const std::vector<std::string>& args, std::ostream& out);

// The admin subcommands with their options, for the usage text.
extern const char* const kAdminUsage;

}  // namespace devserver
