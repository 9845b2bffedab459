// iSCSI disks through Windows' iSCSI initiator. The initiator belongs to the machine, so each
// connect and disconnect is a PowerShell script that Windows runs elevated after the user's
// consent; the script reports through a JSON result file beside it. The disk is connected,
// brought online and made writable, and then left alone: no partition, file system or drive
// letter is made here. Also: the refusal to cut an attached disk shorter than its partitions,
// and the target and CHAP facts an appliance on this computer logs (volumes.iscsi.local).
//
// PowerShell does not run on every system this builds for: what the scripts do is checked as
// their text. Every text in them is quoted by psSingleQuote; the port goes in as a number.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <system_error>

#include <openssl/rand.h>
#include <re2/re2.h>

#include "agent/engine/engine.h"
#include "agent/volumes/volumes.h"
#include "agentsock/socket_path.h"
#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/number.h"
#include "base/strings.h"

namespace velx::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The characters PowerShell reads as a single quote: ' and U+2018 to U+201B in UTF-8.
constexpr std::array<std::string_view, 5> kSingleQuotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99",
                                                           "\xE2\x80\x9A", "\xE2\x80\x9B"};

// A result file is one small JSON object; anything far larger is no result.
constexpr std::size_t kResultLimit = 1 << 20;

// The appliance's log lines that volumes.iscsi.local reads.
constexpr int kIscsiLogLines = 400;

// The disk of the session to $iqn, or nothing: one look, no waiting.
constexpr std::string_view kFindDisk = R"ps(function Find-Disk {
  $session = Get-IscsiSession | Where-Object { $_.TargetNodeAddress -eq $iqn } | Select-Object -First 1
  if ($session) { $session | Get-Disk -ErrorAction SilentlyContinue | Select-Object -First 1 }
}
)ps";

// The attach after $iqn, $port, Connect-Target (the login line) and Find-Disk. The port answers
// before the target behind it listens, and a login in the first seconds is refused, so both are
// tried for a while; a stale portal of this port is removed before it is added again, and a
// session Windows kept from an earlier appliance (connected, but without a disk) is made again.
constexpr std::string_view kAttachSteps = R"ps($svc = Get-Service MSiSCSI
if ($svc.StartType -ne 'Automatic') { Set-Service MSiSCSI -StartupType Automatic }
if ($svc.Status -ne 'Running') { Start-Service MSiSCSI }
$target = $null
$why = ''
for ($i = 0; $i -lt 18 -and -not $target; $i++) {
  try {
    if (Get-IscsiTargetPortal | Where-Object { $_.TargetPortalAddress -eq '127.0.0.1' -and $_.TargetPortalPortNumber -eq $port }) {
      iscsicli.exe RemoveTargetPortal 127.0.0.1 $port | Out-Null
    }
    New-IscsiTargetPortal -TargetPortalAddress '127.0.0.1' -TargetPortalPortNumber $port | Out-Null
    $target = Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn } | Select-Object -First 1
  } catch {
    $why = "$($_.Exception.Message)".Trim()
  }
  if (-not $target) { Start-Sleep -Seconds 5 }
}
if (-not $target) { throw "Windows' iSCSI initiator does not see the target $iqn on 127.0.0.1:${port}: $why" }
$last = $null
for ($i = 0; $i -lt 12; $i++) {
  $t = Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn } | Select-Object -First 1
  if ($t.IsConnected) { $last = $null; break }
  try {
    Connect-Target
    $last = $null
    break
  } catch {
    $last = "$($_.Exception.Message)".Trim()
    Start-Sleep -Seconds 5
  }
}
if ($last) { throw "Windows' iSCSI initiator could not log in to $iqn on 127.0.0.1:${port}: $last" }
$disk = $null
for ($pass = 0; $pass -lt 2 -and -not $disk; $pass++) {
  if ($pass -gt 0) {
    try { Disconnect-IscsiTarget -NodeAddress $iqn -Confirm:$false } catch { }
    Start-Sleep -Seconds 2
    try { Connect-Target } catch { throw "Windows' iSCSI initiator could not log in to $iqn on 127.0.0.1:${port} again: $($_.Exception.Message)" }
  }
  for ($i = 0; $i -lt 30; $i++) {
    $disk = Find-Disk
    if ($disk) { break }
    if ($i % 5 -eq 4) { Update-HostStorageCache }
    Start-Sleep -Seconds 1
  }
}
if (-not $disk) { throw 'the iSCSI session is up but Windows shows no disk for it' }
$n = $disk.Number
if ($disk.IsOffline) { Set-Disk -Number $n -IsOffline $false }
if ($disk.IsReadOnly) { Set-Disk -Number $n -IsReadOnly $false }
$disk = Get-Disk -Number $n
$letters = @(Get-Partition -DiskNumber $n -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter } | ForEach-Object { "$($_.DriveLetter):" })
Done @{ ok = $true; disk = $disk.Number; serial = "$($disk.SerialNumber)"; size = $disk.Size; partition_style = "$($disk.PartitionStyle)"; target = $iqn; letters = [string[]]$letters }
)ps";

// The detach after $iqn and Find-Disk: the disk's caches flushed and the disk taken offline, then
// the target disconnected. The portal stays.
constexpr std::string_view kDetachSteps = R"ps($disk = Find-Disk
if ($disk) {
  foreach ($p in @(Get-Partition -DiskNumber $disk.Number -ErrorAction SilentlyContinue | Where-Object { $_.DriveLetter })) {
    try { Write-VolumeCache -DriveLetter $p.DriveLetter -ErrorAction SilentlyContinue } catch { }
  }
  Set-Disk -Number $disk.Number -IsOffline $true
}
if (Get-IscsiTarget | Where-Object { $_.NodeAddress -eq $iqn -and $_.IsConnected }) {
  Disconnect-IscsiTarget -NodeAddress $iqn -Confirm:$false
}
Done @{ ok = $true }
)ps";

// 2n lower-case hexadecimal digits from the secure random source.
std::string randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw localError("no random bytes for the administrator step's file names");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The two files of one administrator step, removed whichever way it ends.
struct ElevatedFiles {
  fs::path script, result;
  ~ElevatedFiles() {
    std::error_code ec;
    fs::remove(script, ec);
    fs::remove(result, ec);
  }
};

[[noreturn]] void stepFailed(std::exception_ptr inner) { throw adminStepError(std::move(inner)); }

// A byte count as the shrink refusal shows it.
std::string gigabytes(std::int64_t bytes) {
  return base::Sprintf("%.2f GB", static_cast<double>(bytes) / 1073741824.0);
}

}  // namespace

std::string psSingleQuote(std::string_view text) {
  std::string out = "'";
  while (!text.empty()) {
    auto quote = std::find_if(kSingleQuotes.begin(), kSingleQuotes.end(),
                              [&](std::string_view q) { return base::HasPrefix(text, q); });
    const std::size_t n = quote == kSingleQuotes.end() ? 1 : quote->size();
    out += text.substr(0, n);
    if (quote != kSingleQuotes.end()) out += *quote;
    text.remove_prefix(n);
  }
  return out + "'";
}

bool isIQN(std::string_view text) {
  static const RE2 re(R"(iqn\.[0-9]{4}-[0-9]{2}\.[A-Za-z0-9.-]+(:[A-Za-z0-9._:-]+)?)");
  return RE2::FullMatch(text, re);
}

std::string elevatedCommand(const std::string& scriptPath) {
  return "try { Start-Process powershell.exe -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
         "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-File'," +
         psSingleQuote("\"" + scriptPath + "\"") +
         " } catch { Write-Output \"DECLINED: $($_.Exception.Message)\" }";
}

std::string elevatedScript(const std::string& resultPath, std::string_view body) {
  std::string out(kBOM);
  out += "$Result = " + psSingleQuote(resultPath) + "\r\n";
  out += "$ErrorActionPreference = 'Stop'\r\n";
  out += "$ProgressPreference = 'SilentlyContinue'\r\n";
  out += "function Done($o) { [IO.File]::WriteAllText($Result, ($o | ConvertTo-Json -Compress)) }\r\n";
  out += "try {\r\n";
  out += body;
  out += "} catch { Done @{ ok = $false; error = \"$($_.Exception.Message)\" } }\r\n";
  return out;
}

std::string iscsiAttachBody(const std::string& iqn, int port, const std::string& user,
                            const std::string& secret) {
  std::string login =
      "Connect-IscsiTarget -NodeAddress $iqn -TargetPortalAddress '127.0.0.1' "
      "-TargetPortalPortNumber $port";
  if (!secret.empty()) {
    login += " -AuthenticationType ONEWAYCHAP -ChapUsername " + psSingleQuote(user) +
             " -ChapSecret " + psSingleQuote(secret);
  }
  login += " -IsPersistent $false | Out-Null";
  return "$iqn = " + psSingleQuote(iqn) + "\n" + "$port = " + std::to_string(port) + "\n" +
         "function Connect-Target { " + login + " }\n" + std::string(kFindDisk) +
         std::string(kAttachSteps);
}

std::string iscsiDetachBody(const std::string& iqn) {
  return "$iqn = " + psSingleQuote(iqn) + "\n" + std::string(kFindDisk) + std::string(kDetachSteps);
}

std::string partitionReachScript(const std::string& disk) {
  return "$e = 0; foreach ($p in @(Get-Partition -DiskNumber " + disk +
         " -ErrorAction SilentlyContinue)) { $x = $p.Offset + $p.Size; if ($x -gt $e) { $e = $x "
         "} }; Write-Output $e";
}

IscsiLogFacts iscsiFactsInLog(std::string_view log) {
  static const RE2 target(R"((iqn\.2026-09\.io\.vellumix:[A-Za-z0-9._:-]+))");
  static const RE2 user(R"((?i)CHAP user:\s*(\S+))");
  static const RE2 secret(R"((?i)CHAP (?:pass|password|secret):\s*(\S+))");
  IscsiLogFacts facts;
  RE2::PartialMatch(log, target, &facts.target);
  if (!RE2::PartialMatch(log, user, &facts.chapUser)) facts.chapUser = "velx";
  if (std::string s; RE2::PartialMatch(log, secret, &s)) facts.chapPassword = s;
  return facts;
}

base::Json Volumes::runElevated(const base::Context& ctx, std::string_view body,
                                std::chrono::milliseconds limit) {
  const fs::path dir = agentsock::windowsRoot() / "tmp";
  base::MkdirAll(dir, 0700);
  const std::string stem = "elevated-" + randomHex(8);
  const ElevatedFiles files{dir / (stem + ".ps1"), dir / (stem + ".json")};
  base::WriteFile(files.script, elevatedScript(files.result.string(), body), 0600);

  platform::ProcessOptions o;
  o.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
            "Bypass",         "-Command",   elevatedCommand(files.script.string())};
  o.output = platform::ProcessOptions::Output::Combined;
  o.windowsPurpose = "connecting and disconnecting iSCSI disks";
  std::string output;
  {
    auto [limited, cancel] = base::WithTimeout(ctx, limit);
    try {
      output = a.run(limited, o).out;
    } catch (const platform::ProgramNotFound& e) {
      stepFailed(std::make_exception_ptr(localError(e.what())));
    } catch (const std::exception& e) {
      output = e.what();
    }
  }
  // The caller gave up (the agent stops): that is no answer of the step's.
  ctx.Check();

  std::string text;
  try {
    text = base::ReadFileLimit(files.result, kResultLimit);
  } catch (const std::exception&) {
    if (base::Contains(output, "DECLINED")) {
      stepFailed(std::make_exception_ptr(paramError(
          "connecting an iSCSI disk needs an administrator's approval on this PC (Windows' iSCSI "
          "initiator belongs to the machine); it was not given")));
    }
    stepFailed(std::make_exception_ptr(localError(
        base::Sprintf("the administrator step did not report back: %s", lastLine(output)))));
  }
  base::Json result;
  try {
    result = base::ParseJSON(base::TrimPrefix(text, kBOM));
  } catch (const std::exception&) {
  }
  if (!result.is_object()) {
    stepFailed(std::make_exception_ptr(
        localError("the administrator step answered something unreadable")));
  }
  if (!base::JsonFlag(result, "ok")) {
    stepFailed(std::make_exception_ptr(localError(base::JsonText(result, "error"))));
  }
  return result;
}

base::OrderedJson Volumes::iscsiAttachWindows(const base::Context& ctx, const Session& s,
                                              std::int64_t volumeID, const std::string& name,
                                              const base::Json& identity, const base::Json&) {
  // A view plays no part for a disk.
  if (const std::string present = mountpointOf(name); !present.empty()) {
    return {{"volume_id", volumeID}, {"name", name}, {"mountpoint", present}, {"protocol", "iscsi"}};
  }
  // Only a number reaches the script as the port.
  const std::int64_t port = base::JsonInt(identity, "iscsi_port");
  if (port < 1 || port > 65535) {
    throw localError(base::Sprintf("the control plane gave no iSCSI port for %s", name));
  }

  const std::string path = "/v1/volumes/" + std::to_string(volumeID) + "/iscsi";
  auto read = [&] {
    base::Json answer = s.Client->Get(path);
    return answer.is_object() ? answer : base::Json::object();
  };
  base::Json facts = read();
  // The appliance reports its CHAP secret a little after it starts.
  for (int rereads = 0; base::JsonFlag(facts, "chap") &&
                        base::JsonText(facts, "chap_password").empty() &&
                        rereads < a.settings.chapRereads;
       ++rereads) {
    if (!base::SleepFor(ctx, a.settings.chapRereadWait)) ctx.Check();
    try {
      facts = read();
    } catch (const std::exception&) {
    }
  }
  const std::string target = base::JsonText(facts, "target");
  if (target.empty()) {
    throw localError("the appliance has not announced its iSCSI target yet; try again in a minute");
  }
  if (!isIQN(target)) {
    throw localError(
        base::Sprintf("the appliance announced an iSCSI target that is not an IQN: %q", target));
  }
  const std::string secret = base::JsonText(facts, "chap_password");
  if (base::JsonFlag(facts, "chap") && secret.empty()) {
    throw localError(
        "the appliance has not reported its iSCSI CHAP secret yet; try again in a minute");
  }

  const std::string portText = std::to_string(port);
  a.engine->forwardPort(ctx, portText);
  try {
    waitForPort(ctx, "127.0.0.1", portText, a.settings.iscsiPortWait);
  } catch (const localError&) {
    portSilent(ctx, base::JsonText(identity, "container"), "127.0.0.1", portText);
  }

  std::string user = base::JsonText(facts, "chap_user");
  if (user.empty()) user = "velx";
  const base::Json result = runElevated(
      ctx, iscsiAttachBody(target, static_cast<int>(port), user, secret), a.settings.elevatedAttachLimit);
  const std::int64_t disk = base::JsonInt(result, "disk");
  const std::string device = "\\\\.\\PhysicalDrive" + std::to_string(disk);
  recordWinISCSI(name, device, target, base::JsonText(result, "serial"));
  a.PublishMounts();

  const base::Json letters = result.value("letters", base::Json::array());
  return {{"volume_id", volumeID},
          {"name", name},
          {"mountpoint", device},
          {"device", device},
          {"disk", disk},
          {"protocol", "iscsi"},
          {"target", target},
          {"partition_style", base::JsonText(result, "partition_style")},
          {"letters", base::OrderedJson(letters.is_array() ? letters : base::Json::array())},
          {"size", base::OrderedJson(result.value("size", base::Json()))}};
}

void Volumes::iscsiDetachWindows(const base::Context& ctx, const std::string& name,
                                 const std::string&, const std::string& share, const std::string&,
                                 const std::string&) {
  // The record's share is the disk's target.
  runElevated(ctx, iscsiDetachBody(share), a.settings.elevatedDetachLimit);
  forgetWinMount(name);
  a.PublishMounts();
}

std::optional<paramError> Volumes::iscsiShrinkRefusal(const std::string& name,
                                                      const std::string& mountpoint,
                                                      std::int64_t newSize) {
  constexpr std::string_view kDrive = "\\\\.\\physicaldrive";
  if (!base::HasPrefix(base::ToLower(mountpoint), kDrive)) return std::nullopt;
  const std::string disk = mountpoint.substr(kDrive.size());
  auto unknown = [&](const std::string& why) {
    return paramError(base::Sprintf(
        "%s is disk %s on this PC and Windows did not say how far its partitions reach (%v), so "
        "it was not shrunk: a volume cut shorter than its partition is unreadable afterwards. "
        "Disconnect it first, or make the partition smaller",
        name, disk, why));
  };
  // Only digits reach the script as the disk's number.
  if (disk.empty() || !std::all_of(disk.begin(), disk.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      })) {
    return unknown("not a disk number");
  }

  // Not tied to the caller: the answer decides whether anything is cut.
  auto [limited, cancel] =
      base::WithTimeout(base::Context::Background(), a.settings.shrinkQueryTimeout);
  platform::ProcessOptions o;
  o.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
            partitionReachScript(disk)};
  o.windowsPurpose = "reading how far an iSCSI disk's partitions reach";
  platform::ProcessResult r;
  try {
    r = a.run(limited, o);
  } catch (const std::exception& e) {
    return unknown(e.what());
  }
  if (!r.Ok()) return unknown(platform::ExitText(r));

  const std::int64_t reach = base::ParseInt(base::TrimSpace(r.out)).value_or(0);
  constexpr std::int64_t kMiB = 1 << 20;
  const std::int64_t least = reach > std::numeric_limits<std::int64_t>::max() - kMiB
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : reach + kMiB;
  if (reach <= 0 || newSize >= least) return std::nullopt;
  return paramError(base::Sprintf(
      "%s is disk %s on this PC and its last partition reaches to %s. Cut to %s, the volume would "
      "end before its partition does, and Windows could not read it any more. Make the partition "
      "smaller first (Disk Management), or keep the volume at least %s",
      name, disk, gigabytes(reach), gigabytes(newSize), gigabytes(least)));
}

base::OrderedJson Volumes::volumesIscsiLocal(const base::Context& ctx, const base::Json& params) {
  const std::shared_ptr<const Session> s = a.current();
  if (!s) throw RPCError(kCodeNotSignedIn, "not signed in");
  const std::int64_t id = base::JsonInt(params, "volume_id");
  if (id < 1) throw paramError("volume_id is required");
  const base::Json appliance = forWindows(*s, id, "appliance");
  const std::string container = base::JsonText(base::ObjectOrEmpty(appliance, "identity"), "container");
  if (container.empty()) throw paramError("this volume has no appliance yet");

  std::string log;
  try {
    // Only an appliance's name reaches the engine's shell.
    if (!isApplianceName(container)) throw localError("not an appliance's name");
    log = a.engine->look(
        ctx, shellCall({"docker", "logs", "--tail", std::to_string(kIscsiLogLines), container}));
  } catch (const std::exception&) {
    throw paramError(
        base::Sprintf("the appliance %s is not on this computer's engine", container));
  }
  const IscsiLogFacts facts = iscsiFactsInLog(log);
  return {{"container", container},
          {"target", facts.target},
          {"chap_user", facts.chapUser},
          {"chap_password",
           facts.chapPassword ? base::OrderedJson(*facts.chapPassword) : base::OrderedJson()}};
}

}  // namespace velx::agent
