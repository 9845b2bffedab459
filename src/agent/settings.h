// Every time limit, poll interval and retry count of the agent, one named field per use, with
// the values the agent runs with. The agent takes one Settings when it is made; tests shorten
// the waits in-process.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace velx::agent {

struct Settings {
  using ms = std::chrono::milliseconds;

  // A write to a client connection, reply or event, that takes longer ends the connection, so a
  // client that stops reading cannot hold up the tasks that publish events. It is far above what
  // a client that reads promptly needs for the largest reply.
  ms writeTimeout{10'000};

  // The single-instance probe at start: connecting to the socket, then the whole exchange.
  ms probeDialTimeout{2'000};
  ms probeTimeout{2'000};
  // Agents starting at once take turns from the probe through listening on the socket; one
  // waits at most this long for another's turn (far above the probe's limits).
  ms startLockTimeout{10'000};

  // A fetch of the desktop release feed or package, the whole exchange with its body.
  ms updateFetchTimeout{600'000};

  // How long each program ended for the installer is waited for.
  ms endProgramWait{10'000};

  // How long the engine tool has to end, once its caller's context has ended, before it is
  // killed.
  ms limactlGrace{2'000};
  // Each run of the engine tool made for a look (the engine's status, a container listing, an
  // inspect, a log, a file read inside a container) ends after this; the process group of a
  // tool that hangs is ended with it.
  ms engineLookLimit{30'000};
  // The most one run of the engine tool may print, both streams together; a longer answer is a
  // failure and the tool is ended.
  std::size_t engineAnswerLimit = std::size_t{16} << 20;

  // The background task's ticks: the main work (port forwards, sweeps, the pages' view of
  // volumes, engine and drives), the network watch, and the sign-in's renewal.
  ms backgroundTick{20'000};
  ms networkTick{5'000};
  ms renewalTick{21'600'000};

  // The engine reachability watchdog: from its first look to its first check, then between two
  // checks (counted from the moment the previous one was found due).
  ms reachFirstDelay{30'000};
  ms reachInterval{180'000};
  // The wait after a renewal of the engine's network before it is probed again; the network
  // watch waits as long after its own renewal.
  ms netSettle{3'000};
  // The least time from the renewal numbered 1, 2, 3 or more to the next one.
  std::array<ms, 3> reachBackoff{std::chrono::hours(1), std::chrono::hours(6),
                                 std::chrono::hours(24)};
  // A record of renewals is dropped once the engine reaches the control plane and the latest
  // renewal is at least this old.
  ms reachForgetAfter{std::chrono::hours(24)};
  // The whole probe inside the engine, the engine's shell included (curl itself stops at 8 s).
  ms reachProbeTimeout{30'000};

  // QEMU's monitor socket: connecting to it, then one limit for the whole exchange with all its
  // commands; the background pass's look whether the socket answers at all; and the pass's
  // listing of the ports the appliances publish inside the engine.
  ms qmpConnect{3'000};
  ms qmpExchange{10'000};
  ms qmpProbe{1'000};
  ms forwardListTimeout{30'000};

  // The network watch (on networkTick): how long the computer's addresses must stay as they are
  // after a change before the engine's network is checked and repaired, and how often a
  // standing network warning is checked again (counted from the end of the previous check). It
  // waits netSettle after its renewal.
  ms netChangeSettle{8'000};
  ms netRecheck{60'000};

  // The engine's start: the tries of the start at login and the wait between two, and how many
  // times a start gives up 4 GB of memory when the operating system cannot back it.
  int autoStartTries = 4;
  ms autoStartWait{15'000};
  int memStepDowns = 16;
  // The engine's stop: the poweroff inside the engine, how long the engine has to go down after
  // it and how often that is looked at, and each appliance's stop in a safe stop (Docker's own
  // grace is 3600 s).
  ms poweroffTimeout{60'000};
  ms haltWait{180'000};
  ms haltPoll{2'000};
  ms applianceStopTimeout{3'660'000};
  // A running engine with no appliance on this computer for this long is stopped.
  ms idleStop{900'000};

  // A freshly started appliance is watched this long, its state read this often.
  ms applianceWatch{12'000};
  ms appliancePoll{2'000};
  // An appliance's move here: the longest wait for the other computer to retire it, counted on
  // the agent's clock from the retire request, and how often its progress is asked.
  ms moveRetireWait{3'900'000};
  ms moveRetirePoll{5'000};
  // appliance.stop and appliance.remove: Docker's grace for the container to finish its uploads
  // before it is killed (docker stop -t, in whole seconds).
  ms applianceStopGrace{3'600'000};
  // appliance.list's one read of the running appliances' status files.
  ms statusReadLimit{20'000};
  // appliance.update: Docker's grace for the old container's stop and the limit of that stop;
  // how long the new container is waited for (on the agent's clock) and how often its log is
  // read meanwhile; the tries to mount its drive again and the wait after each failed one.
  ms updateStopGrace{3'600'000};
  ms updateStopLimit{3'660'000};
  ms updateReadyWait{300'000};
  ms updateReadyPoll{3'000};
  int reattachTries = 12;
  ms reattachWait{3'000};
  // Before a deploy, the appliance ports found busy are probed again this many times, this far
  // apart, and count as another program's only when busy at every look; who holds one is asked
  // of netstat and tasklist within one limit.
  int portRechecks = 5;
  ms portRecheckWait{2'000};
  ms portOwnerLimit{5'000};

  // The physical-disk listing behind the mount state: its own limit, and how long a listing is
  // used again before the next one (measured with the agent's clock).
  ms diskListTimeout{20'000};
  ms diskCacheAge{5'000};
  // The question whether an appliance runs a resize, asked of its marker files.
  ms resizeNowTimeout{15'000};

  // A drive's attach: the wait for the appliance behind its forwarded port (each try a dial
  // within portDialTimeout, then a read that must see nothing for portReadWait, portRetryWait
  // between tries), and net.exe's retries while the share is not there yet.
  ms smbPortWait{60'000};
  ms portDialTimeout{2'000};
  ms portReadWait{400};
  ms portRetryWait{1'000};
  int netUseRetries = 12;
  ms netUseRetryWait{5'000};
  // An NFS drive's attach: the wait for each of its three ports, and mount.exe's retries while
  // the server is not there yet ("Network Error - 53").
  ms nfsPortWait{60'000};
  int mountRetries = 12;
  ms mountRetryWait{5'000};
  // An iSCSI disk's attach: the wait for its port, and the re-reads of the target's facts while
  // CHAP is asked for and its secret is not reported yet. The administrator steps' limits
  // (attach and detach, added to the caller's), and the shrink check's partition query, which
  // has a limit of its own.
  ms iscsiPortWait{60'000};
  int chapRereads = 24;
  ms chapRereadWait{5'000};
  ms elevatedAttachLimit{300'000};
  ms elevatedDetachLimit{180'000};
  ms shrinkQueryTimeout{30'000};
  // A resize: the poll of the control plane's status answer, the window that each report of a
  // running resize renews (measured with the agent's clock), and the tries to put the drive back
  // after the new size and after a refused or failed resize, with the pause between two.
  ms resizePoll{3'000};
  ms resizeWindow{1'200'000};
  int resizeRemountTries = 12;
  int resizeReattachTries = 6;
  ms resizeRemountWait{5'000};
  // A view's open: the poll of the views and how long the view is waited for (the agent's
  // clock), and the tries to attach it with the pause between two.
  ms viewPoll{3'000};
  ms viewOpenWait{180'000};
  int viewAttachTries = 6;
  ms viewAttachWait{5'000};
  // Free space: the poll of the status answer, the windows (the agent's clock) for the upload to
  // finish and for the appliance to mount its volume again, and the tries to put the drive back
  // with the pause between two.
  ms freeSpacePoll{5'000};
  ms uploadWindow{3'900'000};
  ms remountWindowAfterFree{600'000};
  int freeSpaceRemountTries = 12;
  ms freeSpaceRemountWait{5'000};
  // The remount run after an engine start: the wait before each pass, and how long it goes on
  // while attaches fail (measured with the agent's clock).
  ms remountPass{15'000};
  ms remountRun{1'200'000};

  // A volume's removal: the stop of its appliance, so its last writes reach the vault (Docker's
  // own grace is 3600 s). An appliance's restart: the tries to attach its drive again and the
  // wait between two.
  ms removalStopTimeout{3'660'000};
  int restartRemountTries = 24;
  ms restartRemountWait{5'000};
  // The sweep of appliances that moved to another computer runs on the main tick, at most this
  // often (measured with the agent's clock).
  ms retiredSweepEvery{60'000};

  // Diagnostics reports: collection bounds every program it runs but the appliance logs, which
  // have a limit each; at its end the agent waits this long for reports still being made or
  // sent.
  ms reportCollectLimit{40'000};
  ms applianceLogLimit{15'000};
  ms reportWait{5'000};
};

}  // namespace velx::agent
