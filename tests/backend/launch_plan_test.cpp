// How the backend is chosen, labelled and started.
#include <gtest/gtest.h>

#include "backend/launch_plan.hpp"
#include "backend_test_env.hpp"
#include "diagnostics/paths.hpp"

namespace tessavo::backend {
namespace {

namespace fs = std::filesystem;

using testing::fixture;
using testing::read_file;
using testing::TempEnv;
using testing::write_file;

// arrange prepares files and variables under a case folder. expected builds the plan from that
// folder, because sidecar paths depend on it.
struct PlanCase {
  const char* name;
  std::function<void(const fs::path& root)> arrange;  // files under root, environment
  std::function<LaunchPlan(const fs::path& root)> expected;
};

class LaunchPlanTest : public TempEnv {};

// Resolution order, as these cases show: TESSAVO_BACKEND if it is valid UTF-8, used without
// checking that the file exists; then TESSAVO_PYTHON; then a non-empty regular file named
// tessavo-backend beside the executable, where folders and symbolic links are skipped; then the
// project's .venv/bin/python, which may be a link; and finally "python3".
TEST_F(LaunchPlanTest, ResolvesTheFirstFormThatApplies) {
  // The fake executable lives in root/bin; the project root is root/project.
  const std::vector<PlanCase> cases = {
      {"backend variable, even when the file is missing",
       [](const fs::path&) { ::setenv("TESSAVO_BACKEND", "/nowhere/backend", 1); },
       [](const fs::path&) { return LaunchPlan{SidecarPlan{"/nowhere/backend"}}; }},
      {"backend variable wins over the python variable",
       [](const fs::path&) {
         ::setenv("TESSAVO_BACKEND", "/opt/b", 1);
         ::setenv("TESSAVO_PYTHON", "/usr/bin/python3.11", 1);
       },
       [](const fs::path&) { return LaunchPlan{SidecarPlan{"/opt/b"}}; }},
      {"python variable", [](const fs::path&) { ::setenv("TESSAVO_PYTHON", "py", 1); },
       [](const fs::path&) { return LaunchPlan{PythonPlan{"py"}}; }},
      {"a backend variable that is not valid UTF-8 counts as unset",
       [](const fs::path&) {
         ::setenv("TESSAVO_BACKEND", "/opt/\xff", 1);
         ::setenv("TESSAVO_PYTHON", "py", 1);
       },
       [](const fs::path&) { return LaunchPlan{PythonPlan{"py"}}; }},
      {"sidecar beside the executable",
       [](const fs::path& root) { write_file(root / "bin" / "tessavo-backend", "#!/bin/sh\n"); },
       [](const fs::path& root) {
         return LaunchPlan{SidecarPlan{root / "bin" / "tessavo-backend"}};
       }},
      {"sidecar beats the virtual environment",
       [](const fs::path& root) {
         write_file(root / "bin" / "tessavo-backend", "x");
         write_file(root / "project" / ".venv" / "bin" / "python", "x");
       },
       [](const fs::path& root) {
         return LaunchPlan{SidecarPlan{root / "bin" / "tessavo-backend"}};
       }},
      {"an empty sidecar is skipped for the virtual environment",
       [](const fs::path& root) {
         write_file(root / "bin" / "tessavo-backend", "");
         write_file(root / "project" / ".venv" / "bin" / "python", "x");
       },
       [](const fs::path& root) {
         return LaunchPlan{PythonPlan{(root / "project" / ".venv" / "bin" / "python").string()}};
       }},
      {"a sidecar folder is skipped",
       [](const fs::path& root) { fs::create_directories(root / "bin" / "tessavo-backend"); },
       [](const fs::path&) { return LaunchPlan{PythonPlan{"python3"}}; }},
      {"a sidecar symbolic link is skipped",
       [](const fs::path& root) {
         write_file(root / "real-backend", "x");
         fs::create_symlink(root / "real-backend", root / "bin" / "tessavo-backend");
       },
       [](const fs::path&) { return LaunchPlan{PythonPlan{"python3"}}; }},
      {"the virtual environment's interpreter may be a symbolic link to a file",
       [](const fs::path& root) {
         fs::create_directories(root / "project" / ".venv" / "bin");
         fs::create_symlink("/bin/sh", root / "project" / ".venv" / "bin" / "python");
       },
       [](const fs::path& root) {
         return LaunchPlan{PythonPlan{(root / "project" / ".venv" / "bin" / "python").string()}};
       }},
      {"nothing found: python3", [](const fs::path&) {},
       [](const fs::path&) { return LaunchPlan{PythonPlan{"python3"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh folder with empty bin and .venv/bin folders, cleared variables
    // and the project root set, so nothing carries over from earlier cases.
    fs::path case_root = root / "case";
    fs::remove_all(case_root);
    fs::create_directories(case_root / "bin");
    // The .venv/bin folder always exists, so the fallback case shows that the folder alone does
    // not select the virtual environment.
    fs::create_directories(case_root / "project" / ".venv" / "bin");
    ::unsetenv("TESSAVO_BACKEND");
    ::unsetenv("TESSAVO_PYTHON");
    ::setenv("TESSAVO_PROJECT_ROOT", (case_root / "project").c_str(), 1);
    c.arrange(case_root);
    // The executable is taken to be case_root/bin/tessavo, so the sidecar is looked for in
    // case_root/bin.
    EXPECT_EQ(resolve_launch_plan_for(case_root / "bin" / "tessavo"), c.expected(case_root));
  }
}

// With no executable path the sidecar step is skipped. The root has no .venv, so the result is
// "python3".
TEST_F(LaunchPlanTest, NoExecutablePathSkipsTheSidecar) {
  ::setenv("TESSAVO_PROJECT_ROOT", root.c_str(), 1);
  EXPECT_EQ(resolve_launch_plan_for(std::nullopt), LaunchPlan{PythonPlan{"python3"}});
}

// A label is "python:" or "sidecar:" followed by the path. A byte that is not valid UTF-8 becomes
// U+FFFD, whose UTF-8 form is EF BF BD.
TEST_F(LaunchPlanTest, LabelsHaveNoBlankAfterTheColon) {
  const std::vector<std::pair<LaunchPlan, std::string>> cases = {
      {PythonPlan{"python3"}, "python:python3"},
      {PythonPlan{"/p/.venv/bin/python"}, "python:/p/.venv/bin/python"},
      {SidecarPlan{"/opt/tessavo/tessavo-backend"}, "sidecar:/opt/tessavo/tessavo-backend"},
      {SidecarPlan{"/opt/\xff/b"}, "sidecar:/opt/\xEF\xBF\xBD/b"},
  };
  for (const auto& [plan, label] : cases) EXPECT_EQ(launch_label(plan), label);
}

// With the variable unset, the root is the canonical folder two levels above the current one. A
// set variable is used as written, even when it is relative or missing. A value that is not valid
// UTF-8 counts as unset.
TEST_F(LaunchPlanTest, ProjectRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    fs::path expected;
  };
  fs::create_directories(root / "w" / "app" / "desktop");
  const std::vector<Case> cases = {
      {"two folders above the current one", std::nullopt, fs::canonical(root / "w")},
      {"a relative variable is used unchanged", "rel/dir", "rel/dir"},
      {"a missing folder is used unchanged", "/does/not/exist", "/does/not/exist"},
      {"a variable that is not valid UTF-8 counts as unset", "/x/\xff", fs::canonical(root / "w")},
  };
  // The current folder is changed for the checks and restored afterwards. EXPECT failures do not
  // return early, so the restore always runs.
  fs::path previous = fs::current_path();
  fs::current_path(root / "w" / "app" / "desktop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable)
      ::setenv("TESSAVO_PROJECT_ROOT", c.variable->c_str(), 1);
    else
      ::unsetenv("TESSAVO_PROJECT_ROOT");
    EXPECT_EQ(project_root(), c.expected);
  }
  fs::current_path(previous);
}

// ---- spawn_backend ----

class SpawnTest : public TempEnv {
 protected:
  // Starts `plan`, waits for it and returns what it printed into backend.log.
  std::string run(const LaunchPlan& plan) {
    // The runtime file path and the data folder are passed to the plan; data becomes the sidecar's
    // working folder.
    auto child = spawn_backend(plan, data / "backend-runtime.json", data);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return {};
    // value_or(-1) makes a failed wait count as a non-zero exit.
    EXPECT_EQ(child->wait().value_or(-1), 0);
    // The log is polled until "done\n" appears, instead of being read once, so the check does not
    // depend on the log being complete the moment wait returns.
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file(logs / "backend.log").find("done\n") != std::string::npos; }));
    return read_file(logs / "backend.log");
  }
};

TEST_F(SpawnTest, SidecarCommandLineFolderAndEnvironment) {
  // print-launch echoes its arguments, folder and environment. The sidecar gets --token-file with
  // the runtime path, runs in data, and sees this process as supervisor_pid, the engine runtime
  // file in data, and data/models as HF_HOME when that is unset. The log opens with a start
  // header.
  std::string log = run(SidecarPlan{fixture("print-launch")});
  std::string expected_lines = "arg=--token-file\narg=" + (data / "backend-runtime.json").string() +
                               "\ncwd=" + data.string() +
                               "\nsupervisor_pid=" + std::to_string(::getpid()) +
                               "\nengine_runtime=" + (data / "engine-runtime.json").string() +
                               "\nhf_home=" + (data / "models").string() + "\ndone\n";
  EXPECT_TRUE(log.starts_with("--- backend start ")) << log;
  EXPECT_NE(log.find(expected_lines), std::string::npos) << log;
}

// An HF_HOME already in the environment is passed through unchanged.
TEST_F(SpawnTest, SidecarKeepsAnInheritedModelFolder) {
  ::setenv("HF_HOME", "/srv/models", 1);
  EXPECT_NE(run(SidecarPlan{fixture("print-launch")}).find("hf_home=/srv/models\n"),
            std::string::npos);
}

// The interpreter runs "-m backend.server" in the project root and leaves HF_HOME unset.
TEST_F(SpawnTest, PythonRunsTheModuleInTheProjectRootWithoutModelFolder) {
  fs::path project = root / "project";
  fs::create_directories(project);
  ::setenv("TESSAVO_PROJECT_ROOT", project.c_str(), 1);
  std::string log = run(PythonPlan{fixture("print-launch").string()});
  std::string expected_lines =
      "arg=-m\narg=backend.server\narg=--token-file\narg=" +
      (data / "backend-runtime.json").string() + "\ncwd=" + project.string() +
      "\nsupervisor_pid=" + std::to_string(::getpid()) +
      "\nengine_runtime=" + (data / "engine-runtime.json").string() + "\nhf_home=<unset>\ndone\n";
  EXPECT_NE(log.find(expected_lines), std::string::npos) << log;
}

TEST_F(SpawnTest, PythonNameIsLookedUpOnThePath) {
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::copy_file(fixture("print-launch"), bin / "my-python");
  // PATH is assumed to be set. The fixture folder goes first, and the old value is restored after
  // the run.
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("TESSAVO_PROJECT_ROOT", root.c_str(), 1);
  std::string log = run(PythonPlan{"my-python"});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_NE(log.find("arg=backend.server\n"), std::string::npos) << log;
}

// A failed start returns the system's message in the form "… (os error N)". Errors 2 and 13 mean
// the file is missing or cannot be executed. Each failed attempt still adds one start header to
// the log.
TEST_F(SpawnTest, FailuresCarryTheSystemTextAndStillLeaveAHeader) {
  struct Case {
    const char* name;
    LaunchPlan plan;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing sidecar", SidecarPlan{root / "missing-backend"},
       "No such file or directory (os error 2)"},
      {"unknown interpreter", PythonPlan{"tessavo-no-such-python"},
       "No such file or directory (os error 2)"},
      {"not executable", SidecarPlan{fixture("../backend_test_env.hpp")},
       "Permission denied (os error 13)"},
  };
  ::setenv("TESSAVO_PROJECT_ROOT", root.c_str(), 1);
  int headers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_backend(c.plan, data / "backend-runtime.json", data);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
    ++headers;
    std::string log = read_file(logs / "backend.log");
    int found = 0;
    // Counts every header in the log; stepping one past each match avoids finding the same header
    // again.
    for (std::size_t at = 0; (at = log.find("--- backend start ", at)) != std::string::npos; ++at)
      ++found;
    EXPECT_EQ(found, headers);
  }
}

}  // namespace
}  // namespace tessavo::backend
