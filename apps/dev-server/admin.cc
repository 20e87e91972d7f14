#include "admin.h"

#include <map>

#include "platform/fs.h"

namespace devserver {

using ombrix::fail;

const char* const kAdminUsage =
    "  create-code                                  a one-time setup code\n"
    "  machines                                     the machines, one JSON line each\n"
    "  revoke --machine ID                          refuse the machine's token from now on\n"
    "  poll-seconds --machine ID --seconds N\n"
    "  add-job --machine ID --name N --path P... [--exclude E...] [--schedule S] [--paused]\n"
    "  change-job --job ID [--name N] [--path P...] [--exclude E...] [--schedule S] [--enabled true|false]\n"
    "  pause-job --job ID | resume-job --job ID | delete-job --job ID\n"
    "  request-run --job ID                         ask the machine to run the job now\n"
    "  snapshots [--job ID]                         every snapshot with its problems, newest first\n"
    "  manifest --snapshot ID                       the snapshot's file list as stored\n"
    "  import-snapshot --job ID --manifest FILE... a finished snapshot of hand-made manifest pieces\n"
    "  uploads | clear-uploads                      the chunk uploads received\n"
    "  request-restore --machine ID --path P... [--snapshot ID] [--to DIR] [--overwrite]\n"
    "  cancel-restore --restore ID | restores\n"
    "  publish-release --offer OFFER.json --file F  offer F as signed (`ombrix-release sign` prints OFFER)\n"
    "  withdraw-release\n"
    "  fault --path REGEX [--method M] [--times N] [--status S] [--body B] [--delay-ms D] [--cut BYTES]\n"
    "        [--agent-version V]                   only for requests from agents of version V\n"
    "  clear-faults | forget-chunk --chunk NAME | corrupt-chunk --chunk NAME\n"
    "Schedules: manual, interval:MINUTES, daily:HH:MM or daily:HH:MM:D,D (0 Monday .. 6 Sunday)\n";

namespace {

using Options = std::multimap<std::string, std::string>;

// "--name value" pairs; "--flag" alone stands for "true".
Result<Options> parseOptions(const std::vector<std::string>& args, size_t from) {
  Options options;
  for (size_t i = from; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) return fail("unexpected argument " + args[i]);
    std::string name = args[i].substr(2);
    if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      options.emplace(name, args[++i]);
    } else {
      options.emplace(name, "true");
    }
  }
  return options;
}

Result<std::string> one(const Options& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end()) return fail("--" + name + " is required");
  return it->second;
}

std::string oneOr(const Options& o, const std::string& name, const std::string& fallback) {
  auto it = o.find(name);
  return it == o.end() ? fallback : it->second;
}

Json all(const Options& o, const std::string& name) {
  Json list = Json::array();
  auto [begin, end] = o.equal_range(name);
  for (auto it = begin; it != end; ++it) list.push_back(it->second);
  return list;
}

Result<int64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  return fail("not a number: " + text);
}

Result<Json> parseSchedule(const std::string& text) {
  if (text == "manual") return Json{{"type", "manual"}};
  if (text.starts_with("interval:")) {
    auto minutes = number(text.substr(9));
    if (!minutes) return fail(minutes.error());
    return Json{{"type", "interval"}, {"minutes", *minutes}};
  }
  if (text.starts_with("daily:") && text.size() >= 11) {
    Json schedule = {{"type", "daily"}, {"time", text.substr(6, 5)}, {"days", Json::array()}};
    if (text.size() > 12) {
      std::string days = text.substr(12);
      for (size_t start = 0; start <= days.size();) {
        size_t comma = days.find(',', start);
        auto day = number(days.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!day) return fail(day.error());
        schedule["days"].push_back(*day);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      schedule["days"] = {0, 1, 2, 3, 4, 5, 6};
    }
    return schedule;
  }
  return fail("unknown schedule " + text + " (manual, interval:MINUTES or daily:HH:MM[:DAYS])");
}

Status printLines(std::ostream& out, const Result<Json>& list) {
  if (!list) return fail(list.error());
  for (const Json& item : *list) out << item.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return {};
}

Status printId(std::ostream& out, const Result<std::string>& id) {
  if (!id) return fail(id.error());
  out << *id << "\n";
  return {};
}

Result<Json> jobSettings(const Options& o) {
  Json job = Json::object();
  if (o.count("name")) job["name"] = one(o, "name").value();
  if (o.count("path")) job["paths"] = all(o, "path");
  if (o.count("exclude")) job["excludes"] = all(o, "exclude");
  if (o.count("schedule")) {
    auto schedule = parseSchedule(one(o, "schedule").value());
    if (!schedule) return fail(schedule.error());
    job["schedule"] = *schedule;
  }
  if (o.count("enabled")) job["enabled"] = one(o, "enabled").value() == "true";
  if (o.count("paused")) job["enabled"] = false;
  return job;
}

}  // namespace

Status runAdmin(Store& store, const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return fail("name an admin command:\n" + std::string(kAdminUsage));
  const std::string& command = args[0];
  auto parsed = parseOptions(args, 1);
  if (!parsed) return fail(parsed.error());
  const Options& o = *parsed;
  auto need = [&](const std::string& name) { return one(o, name); };

  if (command == "create-code") return printId(out, store.createSetupCode());
  if (command == "machines") return printLines(out, store.machines());
  if (command == "revoke") {
    auto id = need("machine");
    return id ? store.revoke(*id) : fail(id.error());
  }
  if (command == "poll-seconds") {
    auto id = need("machine");
    auto text = need("seconds");
    if (!id || !text) return fail(!id ? id.error() : text.error());
    auto seconds = number(*text);
    if (!seconds) return fail(seconds.error());
    return store.setPollSeconds(*id, *seconds);
  }
  if (command == "add-job") {
    auto machine = need("machine");
    auto job = jobSettings(o);
    if (!machine || !job) return fail(!machine ? machine.error() : job.error());
    if (!job->contains("paths")) return fail("--path is required");
    return printId(out, store.addJob(*machine, *job));
  }
  if (command == "change-job" || command == "pause-job" || command == "resume-job" || command == "delete-job" ||
      command == "request-run") {
    auto id = need("job");
    if (!id) return fail(id.error());
    if (command == "delete-job") return store.deleteJob(*id);
    if (command == "request-run") return store.requestRun(*id);
    if (command == "pause-job") return store.changeJob(*id, {{"enabled", false}});
    if (command == "resume-job") return store.changeJob(*id, {{"enabled", true}});
    auto changes = jobSettings(o);
    return changes ? store.changeJob(*id, *changes) : fail(changes.error());
  }
  if (command == "snapshots") return printLines(out, store.allSnapshots(oneOr(o, "job", "")));
  if (command == "manifest") {
    auto id = need("snapshot");
    auto text = id ? store.manifestText(*id) : Result<std::string>(std::unexpected(id.error()));
    if (!text) return fail(text.error());
    out << *text;
    return {};
  }
  if (command == "import-snapshot") {
    auto job = need("job");
    if (!job) return fail(job.error());
    std::vector<std::string> pieces;
    for (const Json& file : all(o, "manifest")) {
      auto data = ombrix::readFile(file.get<std::string>());
      if (!data) return fail(data.error());
      pieces.push_back(std::move(*data));
    }
    return printId(out, store.importSnapshot(*job, pieces));
  }
  if (command == "uploads") return printLines(out, store.uploads());
  if (command == "clear-uploads") return store.clearUploads();
  if (command == "request-restore") {
    auto machine = need("machine");
    if (!machine) return fail(machine.error());
    Json request = {{"paths", all(o, "path")}, {"overwrite", o.count("overwrite") > 0}};
    // Without --snapshot: the machine's latest, as the website offers it.
    auto snapshot = o.count("snapshot") ? one(o, "snapshot") : store.latestSnapshotOf(*machine);
    if (!snapshot) return fail(snapshot.error());
    request["snapshot_id"] = *snapshot;
    if (o.count("to")) request["target_dir"] = one(o, "to").value();
    return printId(out, store.requestRestore(*machine, request));
  }
  if (command == "cancel-restore") {
    auto id = need("restore");
    return id ? store.cancelRestore(*id) : fail(id.error());
  }
  if (command == "restores") return printLines(out, store.restores());
  if (command == "publish-release") {
    auto offerPath = need("offer"), file = need("file");
    if (!offerPath || !file) return fail("--offer and --file are required");
    auto text = ombrix::readFile(*offerPath);
    if (!text) return fail(text.error());
    auto offer = ombrix::parseJson(*text);
    if (!offer || !offer->is_object()) return fail("the offer must be a JSON object");
    return store.publishRelease({offer->value("asset", ""), offer->value("version", ""), *file,
                                 offer->value("sha256", ""), offer->value("signature", "")});
  }
  if (command == "withdraw-release") return store.withdrawRelease();
  if (command == "fault") {
    Fault f;
    auto pattern = need("path");
    if (!pattern) return fail(pattern.error());
    f.pattern = *pattern;
    f.method = oneOr(o, "method", "*");
    f.body = oneOr(o, "body", "");
    f.agentVersion = oneOr(o, "agent-version", "");
    for (auto [name, target] : {std::pair{"times", &f.remaining}, {"delay-ms", &f.delayMs}, {"cut", &f.cutBytes}}) {
      if (!o.count(name)) continue;
      auto v = number(one(o, name).value());
      if (!v) return fail(v.error());
      *target = *v;
    }
    if (o.count("status")) {
      auto v = number(one(o, "status").value());
      if (!v) return fail(v.error());
      f.status = static_cast<int>(*v);
    }
    auto id = store.addFault(f);
    if (!id) return fail(id.error());
    out << *id << "\n";
    return {};
  }
  if (command == "clear-faults") return store.clearFaults();
  if (command == "forget-chunk" || command == "corrupt-chunk") {
    auto name = need("chunk");
    if (!name) return fail(name.error());
    return command == "forget-chunk" ? store.chunks().forget(*name) : store.chunks().corrupt(*name);
  }
  return fail("unknown admin command " + command + "\n" + kAdminUsage);
}

}  // namespace devserver
