// SPDX-License-Identifier: MIT
#pragma once

// The first-login protocol between the setup host and its plug-ins, the
// optional interfaces beside it, and the module entry through which a host
// creates a plug-in. Failure rule: nothing here throws across the module
// boundary; a plug-in that cannot do its work says so through its callbacks
// or its outcome report, never by an exception.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/export.h"
#include "host/prefs/plist.h"

// The error object handed to a completion callback; this system always
// passes null.
struct VFError {
  std::int64_t code = 0;
  std::string description;
};

using CompletionHandler = std::function<void(bool success, std::shared_ptr<const VFError> error)>;
using ProgressHandler = std::function<void(float fraction, const std::string* status)>;

// The protocol through which the first-login host drives its plug-ins, in
// the protocol's order. The key function (the destructor) lives in the
// support library so that type checks work across module boundaries.
class VF_EXPORT VFFirstLoginConfiguration {
 public:
  virtual ~VFFirstLoginConfiguration();
  virtual std::string pluginIdentifier() const = 0;
  virtual std::string pluginDisplayName() const = 0;
  virtual double estimatedCompletionTime() const = 0;
  virtual double maximumTimeToLive() const = 0;
  virtual bool isDiskIOBound() const = 0;
  // Both callbacks must be set. Returns after the completion was called.
  virtual void completeSetupWithHandler(CompletionHandler handler, ProgressHandler progress) = 0;
};

// The protocol's optional operations; a plug-in that does not derive from it
// does not answer them.
class VF_EXPORT VFFirstLoginOptional {
 public:
  virtual ~VFFirstLoginOptional();
  virtual std::vector<std::shared_ptr<void>> pluginDependencies() const = 0;
  virtual bool canRunBeforeLogin() const = 0;
  virtual bool mustRunFirst() const = 0;
};

// How a plug-in's last run ended, as a host's exit status sees it.
enum class VFFirstLoginRunStatus {
  Done,              // its work is done (a run that had nothing to do included)
  DoneWithFailures,  // done, but some of it could not be done
  Failed,            // the run itself failed (its state could not be stored ...)
};

// What a plug-in's last run did, for people and for scripts.
struct VFFirstLoginRunReport {
  VFFirstLoginRunStatus status = VFFirstLoginRunStatus::Done;
  std::string summary;            // one short line, e.g. "freed 4.8 MiB in 30 items"
  vfhost::plist::Value details;   // a dictionary of plain values; null when none
};

// Beside the protocol, which always completes with success: a plug-in that
// derives from this also tells the host what its run did. A host finds it
// with dynamic_cast on the plug-in object (the key function, the destructor,
// lives in the support library).
class VF_EXPORT VFFirstLoginOutcome {
 public:
  virtual ~VFFirstLoginOutcome();
  // The report of the last run that completed; a Done report with no
  // details before the first. Any thread, once completeSetupWithHandler has
  // returned. Never throws.
  virtual VFFirstLoginRunReport lastRunReport() const = 0;
};

// Where a plug-in's run stands, for a host that draws its progress.
enum class VFFirstLoginRunPhase : std::uint32_t {
  Idle,        // no work under way: before a run begins it, or after one that did none
  Waiting,     // waiting for another run of the same work to end
  Measuring,   // a listing pass finds the totals
  Walking,     // the work itself
  Background,  // the walk is over; a background pass still removes
  Done,        // the last run did its work and has ended
};

// A run's own counters at one moment: what it removed so far against the
// totals a listing pass found. Plain fixed-width fields, so that hosts and
// plug-ins of other builds read the same thing.
struct VFFirstLoginRunProgress {
  VFFirstLoginRunPhase phase = VFFirstLoginRunPhase::Idle;
  std::uint32_t totalsKnown = 0;       // 1: itemsTotal and bytesTotal were measured
  // Never fall within a run; they may pass the totals (what went with the
  // measured items, e.g. a folder they were moved into).
  std::uint64_t itemsDone = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t itemsTotal = 0;
  std::uint64_t bytesTotal = 0;
  std::uint64_t waitedMilliseconds = 0;  // Waiting: since the wait began
};

// Beside the protocol, whose own progress calls stay as they are for every
// host: a plug-in that derives from this lets a host poll its counters. A
// host finds it with dynamic_cast on the plug-in object (the key function,
// the destructor, lives in the support library). A new interface, not new
// members of VFFirstLoginOutcome, so that plug-ins built before it still
// load and simply do not answer it.
class VF_EXPORT VFFirstLoginProgress {
 public:
  virtual ~VFFirstLoginProgress();
  // Asks the following runs for their totals: each measures what it will
  // remove (one listing pass) before it starts. Off by default, since the
  // pass costs a walk of everything. Any thread, before
  // completeSetupWithHandler. Should not throw (a host that is thrown at
  // asks no more).
  virtual void setProgressTotalsWanted(bool wanted) = 0;
  // The current run's counters (the last run's once it has ended). Any
  // thread, also while completeSetupWithHandler runs. Should not throw (as
  // above).
  virtual VFFirstLoginRunProgress runProgress() const = 0;
};

// What a plug-in module exports, under the name kVFFirstLoginEntrySymbol:
// extern "C" const VFFirstLoginPluginEntry* VFFirstLoginPluginEntry(void);
inline constexpr std::uint32_t kVFFirstLoginABIVersion = 1;
inline constexpr const char* kVFFirstLoginEntrySymbol = "VFFirstLoginPluginEntry";

struct VFFirstLoginPluginEntryV1 {
  std::uint32_t abiVersion;  // kVFFirstLoginABIVersion of the module's build
  std::shared_ptr<VFFirstLoginConfiguration> (*create)();  // the principal class
};
using VFFirstLoginEntryFunction = const VFFirstLoginPluginEntryV1* (*)();
