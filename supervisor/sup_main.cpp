#include "sup_main.hpp"

#include "common/utf8.hpp"
#include "sup_control.hpp"
#include "sup_core.hpp"
#include "sup_ctl.hpp"
#include "sup_guard.hpp"
#include "sup_jobs.hpp"
#include "sup_util.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

const char kUsage[] = "usage: vlmsupervisor run|check|ctl|service-file --config FILE ...\n";
// --help: the line above, then every command and control operation.
const char kHelp[] =
    "  vlmsupervisor run --config FILE       run the services, jobs and guards of FILE until SIGTERM or\n"
    "                                        SIGINT; SIGHUP reads FILE again\n"
    "  vlmsupervisor check --config FILE     check FILE and print what would run, in start order\n"
    "  vlmsupervisor ctl OPERATION [NAME] --config FILE   (or --socket PATH --token-file PATH)\n"
    "      status                            services, jobs and guards as tables\n"
    "      ping                              is the supervisor there?\n"
    "      start|stop|restart NAME           a service; a stopped one stays down until started\n"
    "      signal NAME [--sig INT|TERM|HUP|USR1|USR2] [--scope children|group|leader]\n"
    "                                        a signal to a service (INT to its children by default)\n"
    "      run-job NAME                      run a job now\n"
    "      logs NAME [--lines N]             the last N lines (50) of a service's or a job's log\n"
    "      guard-check                       check every guard now\n"
    "      reload                            read the configuration file again\n"
    "      shutdown                          stop the jobs and services, then the supervisor\n"
    "  vlmsupervisor service-file systemd-user|systemd-system|launchd --config FILE [--binary PATH]\n"
    "                                        a service definition that runs this supervisor\n"
    "  vlmsupervisor version\n";
const char kKinds[] = "service-file kinds: systemd-user | systemd-system | launchd   (Windows: not yet available)\n";
const char kLabel[] = "org.aivelmora.supervisor";

std::string AbsolutePath(const std::string& path) {
  try {
    return std::filesystem::absolute(path).lexically_normal().string();
  } catch (const std::exception&) {
    return path;
  }
}

// A leading "~" stands for the HOME folder.
std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}

std::string OwnProgramPath(const TParams& params) {
  const std::string argv0 = params.empty() ? "" : params[0];
  // A bare name was found on PATH: only the kernel knows where.
  if (argv0.find('/') != std::string::npos) return AbsolutePath(argv0);
  char buf[4097];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
}

bool HasControlByte(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Inside double quotes systemd unescapes backslashes, expands "%"
// specifiers and, in arguments, "$" variables.
std::string SystemdWord(const std::string& word, bool is_program) {
  if (word.find_first_of(" %$\"'\\") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && !is_program) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SystemdText(bool system, const std::string& program, const std::string& config) {
  std::string t;
  if (system) {
    t += "# /etc/systemd/system/aivelmora-supervisor.service   (run as a dedicated unprivileged user)\n";
  } else {
    t += "# ~/.config/systemd/user/aivelmora-supervisor.service   (systemctl --user enable --now "
         "aivelmora-supervisor)\n";
  }
  t += "[Unit]\n";
  t += "Description=AI Velmora supervisor (engine, jobs, guard)\n";
  t += "After=network.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  if (system) t += "User=aivelmora\n";
  t += "ExecStart=" + SystemdWord(program, true) + " run --config " + SystemdWord(config, false) + "\n";
  t += "ExecReload=/bin/kill -HUP $MAINPID\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=3\n";
  if (!system) t += "# the supervisor stops its children itself, in order; only SIGTERM it, and give it time\n";
  t += "KillMode=mixed\n";
  t += "TimeoutStopSec=60\n";
  if (system) {
    t += "NoNewPrivileges=true\n";
    t += "ProtectSystem=full\n";
  }
  t += "\n";
  t += "[Install]\n";
  t += system ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return t;
}

std::string LaunchdText(const std::string& program, const std::string& config) {
  const std::string label = kLabel;
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!-- ~/Library/LaunchAgents/" + label + ".plist   (launchctl load -w <file>) -->\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\"><dict>\n";
  t += "  <key>Label</key><string>" + label + "</string>\n";
  t += "  <key>ProgramArguments</key><array><string>" + XmlText(program) +
       "</string><string>run</string><string>--config</string><string>" + XmlText(config) + "</string></array>\n";
  t += "  <key>RunAtLoad</key><true/>\n";
  t += "  <key>KeepAlive</key><true/>\n";
  t += "  <key>StandardErrorPath</key><string>/tmp/aivelmora-supervisor.log</string>\n";
  t += "</dict></plist>\n";
  return t;
}

int ServiceFileCommand(const TParams& params) {
  const std::string kind = params.size() > 2 ? params[2] : "";
  const std::string config = GetOption(params, "--config", "");
  std::string program = GetOption(params, "--binary", "");
  std::string out, err;
  int code = 0;
  if (kind != "systemd-user" && kind != "systemd-system" && kind != "launchd") {
    err = kKinds;
    code = 2;
  } else if (config.empty()) {
    err = "service-file needs --config FILE\n";
    code = 2;
  } else {
    if (program.empty()) program = OwnProgramPath(params);
    code = ServiceFileText(kind, AbsolutePath(ExpandHome(config)), program, out, err);
  }
  PrintFlushed(stdout, out);
  PrintFlushed(stderr, err);
  return code;
}

// Loads the configuration of `run` and `check`; prints why it cannot.
std::unique_ptr<TSupConfig> LoadForCommand(const std::string& command, const std::string& config, int& code) {
  if (config.empty()) {
    PrintFlushed(stderr, command + " needs --config FILE\n");
    code = 2;
    return nullptr;
  }
  std::string error;
  std::unique_ptr<TSupConfig> conf = LoadConfig(config, error);
  if (!conf) {
    // Single messages carry no line feed of their own; that is how they print.
    PrintFlushed(stderr, "configuration is invalid:\n" + error);
    code = 1;
  }
  return conf;
}

// The supervisor of `run`, for the signal handlers; they read nothing else.
std::atomic<TSupervisor*> g_supervisor{nullptr};

void OnStopSignal(int) {
  if (TSupervisor* sup = g_supervisor.load()) sup->RequestStop();
}

void OnReloadSignal(int) {
  if (TSupervisor* sup = g_supervisor.load()) sup->RequestReload();
}

// No SA_RESTART: a blocking wait that a signal interrupts returns early.
void InstallHandler(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(signal, &sa, nullptr);
}

int RunCommand(const TParams& params) {
  int code = 0;
  std::unique_ptr<TSupConfig> conf = LoadForCommand("run", GetOption(params, "--config", ""), code);
  if (!conf) return code;
  TSupervisor sup(std::move(conf));
  // The control server, the jobs and the guards are added here as parts
  // (TSupervisor::AddPart), in that order.
  sup.AddPart(std::make_unique<TControlPart>(sup));
  sup.AddPart(std::make_unique<TJobsPart>(sup));
  sup.AddPart(std::make_unique<TGuardsPart>(sup));
  g_supervisor.store(&sup);
  // What a service leaves behind when its main process ends comes to us, so
  // it can be ended too rather than live on under init.
  BecomeSubreaper();
  InstallHandler(SIGTERM, OnStopSignal);
  InstallHandler(SIGINT, OnStopSignal);
  InstallHandler(SIGHUP, OnReloadSignal);
  std::string error;
  try {
    code = sup.Run(error);
  } catch (const std::exception& e) {
    error = e.what();
    code = 1;
  }
  g_supervisor.store(nullptr);
  if (code != 0) PrintFlushed(stderr, "vlmsupervisor: " + error + "\n");
  return code;
}

int CheckCommand(const TParams& params) {
  int code = 0;
  const std::unique_ptr<TSupConfig> conf = LoadForCommand("check", GetOption(params, "--config", ""), code);
  if (!conf) return code;
  PrintFlushed(stdout, CheckSummary(*conf));
  return 0;
}

}  // namespace

std::string CheckSummary(const TSupConfig& conf) {
  std::string t = "configuration OK: " + conf.ConfigPath + "\n";
  t += "  state " + conf.StateDir + "   logs " + conf.LogDir + "   control " + conf.ControlSocket + "\n";
  t += "  services, in start order:\n";
  for (const auto& s : conf.Services) {
    t += "    " + s.name + "  restart=" + s.restart + "  health=" + s.health.type;
    if (!s.start_after.empty()) t += "  after " + CommaText(s.start_after);
    if (s.adopt_if_healthy) t += "  adopt-if-healthy";
    t += "\n";
  }
  t += "  jobs:\n";
  for (const auto& j : conf.Jobs) {
    t += "    " + j.name + "  " + DescribeSchedule(j.Sched) + "  timeout " + std::to_string(j.timeout_s) + " s";
    if (j.persistent) t += "  persistent";
    t += "  overlap=" + j.overlap + "\n";
  }
  t += "  guards:\n";
  for (const auto& g : conf.Guards) {
    t += "    " + g.name + "  root " + g.root + "  every " + std::to_string(g.interval_s) + " s  restore=" + g.restore +
         "\n";
  }
  return t;
}

int ServiceFileText(const std::string& kind, const std::string& config, const std::string& program, std::string& out,
                    std::string& err) {
  out.clear();
  err.clear();
  const std::string prog = program.empty() ? OwnProgramPath(CommandLine()) : program;
  for (const std::string* path : {&prog, &config}) {
    if (HasControlByte(*path)) {
      err = "service-file: a path holds a control character\n";
      return 2;
    }
    if (!IsValidUtf8(*path)) {
      err = "service-file: a path is not valid UTF-8\n";
      return 2;
    }
  }
  if (kind == "systemd-user" || kind == "systemd-system") {
    // systemd refuses such a program path however it is quoted.
    if (prog.find_first_of("\"'\\") != std::string::npos) {
      err = "service-file: systemd cannot start a program whose path holds a quote or a backslash: " + prog + "\n";
      return 2;
    }
    out = SystemdText(kind == "systemd-system", prog, config);
  } else if (kind == "launchd") {
    out = LaunchdText(prog, config);
  } else {
    err = kKinds;
    return 2;
  }
  return 0;
}

int SupMain(const TParams& params) {
  std::srand(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(::getpid()));
  ::signal(SIGPIPE, SIG_IGN);
  if (params.size() < 2) {
    PrintFlushed(stdout, kUsage);
    return 2;
  }
  const std::string& command = params[1];
  if (command == "version" || command == "--version") {
    PrintFlushed(stdout, std::string("vlmsupervisor ") + TSupervisor::kVersion + "\n");
    return 0;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    PrintFlushed(stdout, std::string(kUsage) + kHelp);
    return 0;
  }
  if (command == "service-file") return ServiceFileCommand(params);
  if (command == "check") return CheckCommand(params);
  if (command == "run") return RunCommand(params);
  if (command == "ctl") return CtlCommand(params);
  PrintFlushed(stderr, "unknown command: " + command + "\n");
  return 2;
}
