// The Java provider installer on copies of the Debian openjdk-17 `java.security` in temporary Java homes:
// the provider line, links, the uninstall, the Java 8 layouts, the elevated flow with a fake elevator,
// and a real Java run that picks the provider up.
#include "core/java/java_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/options/options.h"
#include "support/settings_env.h"
#include "core/app_log.h"
#include "core/texts.h"
#include "support/recording_boxes.h"
#include "userenv/user_environment.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// Builds throwaway Java homes from the JDK's own `java.security`, runs the provider installer on
// them and compares the files that result. JavaPlaces points the installer at these temporary
// folders, so the JDK's file is read here and not written. A scan gives the highest provider
// number, an append writes the next one, and the install and uninstall calls do the same work for
// the home they find. The options page's step adds message boxes and an Elevator, played here by a
// recording struct or by a small shell script. The last test compiles a stub provider and lets a
// real JVM load the edited file.
const std::string kDebianSecurity = std::string(JDK17_HOME) + "/conf/security/java.security";

// A Java 17 home under `root` whose security file is a copy of the JDK's (or `text`).
std::string MakeJava17Home(const std::string &root, const std::string &name, const std::string *text = nullptr) {
  const std::string home = root + "/" + name;
  fs::create_directories(home + "/conf/security");
  // A folder counts as a Java home through this file: one without `release` is not found, and the
  // major version is read from its JAVA_VERSION, here 17.
  WriteText(home + "/release", "IMPLEMENTOR=\"Debian\"\nJAVA_VERSION=\"17.0.21\"\n");
  WriteText(home + "/conf/security/java.security", text != nullptr ? *text : Slurp(kDebianSecurity));
  return home;
}

// The provider lines of a security file, as "n=value".
std::vector<std::string> ProviderLines(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(Slurp(path));
  // Stricter than the scan under test: the line must start with the key and have no blank before
  // the equals sign, so comment lines and `login.configuration.provider` drop out.
  // "security.provider.12=SunPKCS11" comes back as "12=SunPKCS11". Results keep the order of the
  // file, not that of the numbers.
  const std::regex line(R"(^security\.provider\.(\d+)=(.*)$)");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) out.push_back(m[1].str() + "=" + m[2].str());
  }
  return out;
}

// A fresh set of places for one test. The jvm folder exists but is empty; the environment file and
// the jar folder are named without being made, so a test starts with no JAVA_HOME and no provider
// jars and adds what its case needs.
struct JavaHomes {
  SettingsHome settings;
  TempDir dir;
  JavaPlaces places;
  JavaHomes() {
    places.environment_file = dir.path + "/environment";
    places.jvm_folder = dir.path + "/jvm";
    places.jar_folder = dir.path + "/share-java";
    fs::create_directories(places.jvm_folder);
  }
  // Gives the file's raw bytes. The log is Latin-1, so a text searched in it needs its accented
  // letters as single bytes (\xe3), not as the UTF-8 of this source.
  std::string Log() const { return Slurp(settings.Zubera("assistentefennik.log")); }
  // The installation's jars, as `cmake --install` leaves them.
  void InstallJars() const {
    fs::create_directories(places.jar_folder);
    // Each jar holds its own name as text, which lets a test tell from the content that the right
    // file was copied.
    for (const char *jar : kProviderJars) WriteText(places.jar_folder + "/" + jar, std::string("jar ") + jar);
  }
};

TEST(JavaProvider, DebianFileGetsProviderThirteenAfterTwelveAndUninstallsToTheSameBytes) {
  JavaHomes j;
  StartAppLog();
  const std::string home = MakeJava17Home(j.places.jvm_folder, "java-17");
  const std::string file = home + "/conf/security/java.security";
  const std::string before = Slurp(file);
  // Under the usual umask of 022 a newly made file would get 0644, so 0640 shows whether the
  // rewrite carries the old mode over.
  chmod(file.c_str(), 0640);

  // Both start at values the scan must change (true to false, -1 to 12), so a scan that returned
  // true without filling them would fail here.
  bool present = true;
  int count = -1;
  ASSERT_TRUE(ScanJavaSecurity(file, &present, &count));
  EXPECT_FALSE(present);
  EXPECT_EQ(count, 12) << "login.configuration.provider and policy.provider are not providers";
  EXPECT_FALSE(IsJavaProviderInstalled(j.places));
  EXPECT_TRUE(InstallJavaProviderEntry(j.places));
  StopAppLog();
  // [13] is the number given to the new line, one above the twelve found. A \x escape swallows
  // every hex digit after it; it ends properly here because "o" is not one.
  EXPECT_NE(j.Log().find("Instala\xe7\xe3o do Java Zubera Default Provider [1] security.provider.[13]"), std::string::npos);
  std::vector<std::string> lines = ProviderLines(file);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[11], "12=SunPKCS11");
  EXPECT_EQ(lines[12], std::string("13=") + kJavaProviderClass);
  const std::string after = Slurp(file);
  // Looks for the two lines next to each other: the new one belongs right after the highest
  // provider, not at the end of the file, where `ProviderLines` alone would not show the
  // difference.
  EXPECT_NE(after.find("security.provider.12=SunPKCS11\nsecurity.provider.13=" + std::string(kJavaProviderClass) + "\n"),
            std::string::npos);
  EXPECT_EQ(FileMode(file), 0640u) << "the mode is kept";
  EXPECT_EQ(Slurp(file + ".fennik-orig"), before) << "one backup of the original";
  EXPECT_TRUE(IsJavaProviderInstalled(j.places));
  // Rewriting leaves two names in the folder, the file and its backup. A temporary file left
  // behind by the replacement would fail on its name.
  for (const auto &e : fs::directory_iterator(home + "/conf/security")) {
    EXPECT_TRUE(e.path().filename() == "java.security" || e.path().filename() == "java.security.fennik-orig")
        << "no temporary file left: " << e.path();
  }

  // A second install changes nothing; the uninstall gives back the same bytes.
  EXPECT_TRUE(InstallJavaProviderEntry(j.places));
  EXPECT_EQ(Slurp(file), after);
  // Together with the repeated install above, this also shows that the line was not added twice: a
  // second copy would have to be gone as well for the bytes to match.
  EXPECT_TRUE(RemoveJavaProviderEntry(j.places));
  EXPECT_EQ(Slurp(file), before);
}

TEST(JavaProvider, ScanAndAppendRules) {
  const std::string klass = kJavaProviderClass;
  const struct {
    const char *name;
    std::string text;
    // The highest provider number, not how many lines there are: with providers 1 and 3 it is 3,
    // and the new line becomes number 4, leaving the gap at 2 alone.
    int count;
    bool present;
    // What the append returns. It is false for a file without any provider line, which then stays
    // unchanged: there is no line to put the new one after.
    bool appended;
    // In the "blanks" row the text ends without a line feed, and so does the expected result: the
    // append adds one between the lines but none at the end.
    std::string expected;  // the file after the append ("" = unchanged)
  } cases[] = {
      {"comments do not count", "#security.provider.9=Old\nsecurity.provider.1=SUN\n  # security.provider.2=X\n", 1, false,
       true, "#security.provider.9=Old\nsecurity.provider.1=SUN\nsecurity.provider.2=" + klass + "\n  # security.provider.2=X\n"},
      {"a gap: after the highest", "security.provider.1=SUN\nsecurity.provider.3=SunEC\nx=1\n", 3, false, true,
       "security.provider.1=SUN\nsecurity.provider.3=SunEC\nsecurity.provider.4=" + klass + "\nx=1\n"},
      {"blanks around =", "security.provider.1 = SUN\nsecurity.provider.2= SunRsaSign", 2, false, true,
       "security.provider.1 = SUN\nsecurity.provider.2= SunRsaSign\nsecurity.provider.3=" + klass},
      {"already there", "security.provider.1=SUN\nsecurity.provider.2=" + klass + "\n", 2, true, false, ""},
      {"no provider at all", "# nothing\nx=y\n", 0, false, false, ""},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const std::string file = dir.path + "/java.security";
    WriteText(file, c.text);
    bool present = false;
    int count = -1;
    ASSERT_TRUE(ScanJavaSecurity(file, &present, &count)) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(present, c.present) << c.name;
    // The append is meant for files that lack the provider, so the "already there" row ends after
    // the scan.
    if (present) continue;
    // `count` goes in as the scan left it and comes back as the number written, for example 3 in
    // and 4 out for the row with the gap.
    EXPECT_EQ(AppendJavaProviderLine(file, &count), c.appended) << c.name;
    EXPECT_EQ(Slurp(file), c.expected.empty() ? c.text : c.expected) << c.name;
    if (c.appended) {
      EXPECT_EQ(count, c.count + 1) << c.name;
    }
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir.path)) files += e.path().filename().string().find(".tmp") == std::string::npos;
    // A refused append makes no backup either: one file for the row without providers, two for the
    // rows that were rewritten.
    EXPECT_EQ(files, c.appended ? 2u : 1u) << c.name << ": the file (and its backup), nothing else";
  }
  // Neither value is what an empty scan would give (false and 0), so it shows if a failed read
  // touches them.
  bool present = true;
  int count = 7;
  EXPECT_FALSE(ScanJavaSecurity("/nonexistent/java.security", &present, &count));
  EXPECT_TRUE(present);
  EXPECT_EQ(count, 7) << "an unreadable file leaves the values as they were";
}

TEST(JavaProvider, ALinkedSecurityFileStaysALinkToItsRewrittenTarget) {
  JavaHomes j;
  const std::string home = MakeJava17Home(j.places.jvm_folder, "java-17");
  const std::string etc = j.dir.path + "/etc/java-17/security";
  fs::create_directories(etc);
  const std::string link = home + "/conf/security/java.security";
  // Moves the real file away and puts a link in its place, the layout Debian uses with its files
  // under /etc. Both paths lie in the same temporary folder, which a rename needs, as it cannot
  // cross file systems.
  fs::rename(link, etc + "/java.security");
  fs::create_symlink(etc + "/java.security", link);
  // The machine's JAVA_HOME names the home through a link of its own.
  fs::create_directory_symlink(home, j.places.jvm_folder + "/default-java");
  // Now the one home can be reached by two names, `java-17` and `default-java`. The search has to
  // follow the link and report the real folder once; otherwise the same security file would be
  // handled twice.
  WriteText(j.places.environment_file, "PATH=\"/usr/bin\"\nJAVA_HOME=" + j.places.jvm_folder + "/default-java\n");
  ASSERT_EQ(FindJavaHomes(j.places).size(), 1u);
  EXPECT_EQ(FindJavaHomes(j.places)[0].path, home);

  EXPECT_TRUE(InstallJavaProviderEntry(j.places));
  // Renaming a new file over the link's own path would turn the link into a plain file and leave
  // the one under /etc as it was. The link and its target are therefore checked first, then the
  // content read through it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), etc + "/java.security");
  EXPECT_EQ(ProviderLines(link).back(), std::string("13=") + kJavaProviderClass);
  EXPECT_TRUE(fs::exists(etc + "/java.security.fennik-orig")) << "the backup beside the real file";
}

TEST(JavaProvider, HomesAndLayouts) {
  JavaHomes j;
  // Without JAVA_HOME: every Java under the folder with a release file, each once.
  const std::string a = MakeJava17Home(j.places.jvm_folder, "java-17-openjdk-amd64");
  // A second name for the same home, as distributions add them; it must not raise the count to
  // two.
  fs::create_directory_symlink(a, j.places.jvm_folder + "/java-1.17.0-openjdk-amd64");
  fs::create_directories(j.places.jvm_folder + "/no-release");
  EXPECT_EQ(FindJavaHomes(j.places).size(), 1u);
  // True although no environment file was written: a Java found under the jvm folder is there to
  // work with.
  EXPECT_TRUE(IsJavaHomeSet(j.places));
  EXPECT_EQ(GetJavaExtFolder(FindJavaHomes(j.places)[0]), "") << "Java 9 and later have no extension folder";

  // These homes hold nothing but a `release` file, so the choice between `jre/lib` and `lib`
  // cannot come from what is in them. The path decides: `jdk1.8.0_202` gets the `jre` part, while
  // `JDK8` in capitals and `jre1.8.0` do not.
  const struct {
    const char *home;
    const char *release;
    // Up to Java 8 the version starts with "1." and the second number counts, so 1.8.0_202 gives
    // 8; from Java 9 on it is the first, so 11.0.2 gives 11.
    int major;
    const char *ext;
    const char *security;
  } layouts[] = {
      {"/opt/jdk1.8.0_202", "JAVA_VERSION=\"1.8.0_202\"", 8, "/opt/jdk1.8.0_202/jre/lib/ext",
       "/opt/jdk1.8.0_202/jre/lib/security/java.security"},
      {"/opt/JDK8", "JAVA_VERSION=\"1.8.0\"", 8, "/opt/JDK8/lib/ext", "/opt/JDK8/lib/security/java.security"},
      {"/opt/jre1.8.0", "JAVA_VERSION=\"1.8.0\"", 8, "/opt/jre1.8.0/lib/ext", "/opt/jre1.8.0/lib/security/java.security"},
      {"/opt/jdk-11", "JAVA_VERSION=\"11.0.2\"", 11, "", "/opt/jdk-11/conf/security/java.security"},
  };
  for (const auto &l : layouts) {
    const std::string home = j.dir.path + l.home;
    fs::create_directories(home);
    WriteText(home + "/release", std::string(l.release) + "\n");
    const JavaHome h{home, JavaMajorVersion(home)};
    EXPECT_EQ(h.major, l.major) << l.home;
    // An empty `ext` stands for no extension folder. It is compared as it is, since adding the
    // temporary folder in front would turn it into a path.
    EXPECT_EQ(GetJavaExtFolder(h), *l.ext ? j.dir.path + l.ext : "") << l.home;
    EXPECT_EQ(GetJavaSecurityFile(h), j.dir.path + l.security) << l.home;
  }
}

TEST(JavaProvider, JarsOnlyIntoAJava8ExtensionFolderAndOnlyFromRootsFolder) {
  JavaHomes j;
  const std::string home = j.dir.path + "/jdk1.8.0";
  fs::create_directories(home + "/jre/lib/ext");
  WriteText(home + "/release", "JAVA_VERSION=\"1.8.0_202\"\n");
  // This home lies outside the jvm folder, so JAVA_HOME is what leads the installer to it.
  WriteText(j.places.environment_file, "JAVA_HOME=" + home + "\n");
  fs::create_directories(j.places.jar_folder);
  for (const char *jar : kProviderJars) WriteText(j.places.jar_folder + "/" + jar, std::string("jar ") + jar);
  chmod(j.places.jar_folder.c_str(), 0755);
  EXPECT_FALSE(ProviderJarsInPlace(j.places));
  // A folder others may write is refused (tests run as root: the owner check passes).
  chmod((j.places.jar_folder + "/qvjca.jar").c_str(), 0666);
  EXPECT_FALSE(CopyProviderJars(j.places));
  EXPECT_FALSE(fs::exists(home + "/jre/lib/ext/qvjca.jar"));
  chmod((j.places.jar_folder + "/qvjca.jar").c_str(), 0644);
  // The jars belong to whoever runs the test. Without root the owner check would refuse them even
  // with correct modes, so the successful copy is tried as root alone.
  if (geteuid() == 0) {
    EXPECT_TRUE(CopyProviderJars(j.places));
    EXPECT_TRUE(ProviderJarsInPlace(j.places));
    EXPECT_EQ(Slurp(home + "/jre/lib/ext/qelvojavalib.jar"), "jar qelvojavalib.jar");
  }

  // Java 17: nothing to copy and no extension folder made.
  JavaHomes k;
  const std::string home17 = MakeJava17Home(k.places.jvm_folder, "java-17");
  // Without an extension folder there is nothing to wait for, so both calls answer true even
  // though this set of places has no jar folder at all.
  EXPECT_TRUE(ProviderJarsInPlace(k.places));
  EXPECT_TRUE(CopyProviderJars(k.places));
  EXPECT_FALSE(fs::exists(home17 + "/lib/ext"));
}

// Runs the words in this process as the elevated child would, or refuses.
struct FakeElevator : Elevator {
  JavaPlaces places;
  bool refuse = false;
  std::vector<std::string> words;
  bool Run(const std::string &word) override {
    // Recorded before the refusal, so a test can see what was asked for even when the user says
    // no.
    words.push_back(word);
    if (refuse) return false;
    // "javaprovider" writes the entry and copies the jars in one run, so a single prompt is
    // enough; "jarcopy" serves a home that has the entry and lacks the jars.
    if (word == "javaprovider") InstallJavaProviderEntry(places), CopyProviderJars(places);
    if (word == "jarcopy") CopyProviderJars(places);
    return true;
  }
};

TEST(JavaProvider, ElevatedFlowOfTheOptionsPage) {
  JavaHomes j;
  ScopedEnv java_options("JAVA_TOOL_OPTIONS", std::nullopt);
  MakeJava17Home(j.places.jvm_folder, "java-17");
  // The step needs the provider's jar in the jar folder. Without it nothing would be asked and no
  // box shown.
  j.InstallJars();
  RecordingBoxes boxes;
  FakeElevator refusing;
  refusing.places = j.places;
  refusing.refuse = true;
  JavaProviderStep(boxes, refusing, j.places);
  EXPECT_EQ(refusing.words, std::vector<std::string>{"javaprovider"});
  // A refusal of "javaprovider" ends in `kJavaFailed1`; the test with the pkexec script shows
  // `kJavaFailed2` for a failed "jarcopy".
  EXPECT_EQ(boxes.texts(), (std::vector<std::string>{std::string(text::kJavaBefore), std::string(text::kJavaFailed1)}));
  EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), std::nullopt) << "not installed: not set";

  RecordingBoxes boxes2;
  FakeElevator elevator;
  elevator.places = j.places;
  // The refused run changed nothing, so the same places serve again as a home without the
  // provider.
  JavaProviderStep(boxes2, elevator, j.places);
  EXPECT_EQ(elevator.words, std::vector<std::string>{"javaprovider"}) << "Java 17: no jar copy asked";
  EXPECT_EQ(boxes2.texts(), (std::vector<std::string>{std::string(text::kJavaBefore), std::string(text::kJavaDone)}));
  EXPECT_TRUE(IsJavaProviderInstalled(j.places));
  EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), kJavaToolOptionsValue);

  // Installed: no box, no elevation, the option set again.
  RecordingBoxes boxes3;
  // Its `places` stay empty because it must not be run; a call would show up in `words`.
  FakeElevator idle;
  JavaProviderStep(boxes3, idle, j.places);
  EXPECT_TRUE(idle.words.empty());
  EXPECT_TRUE(boxes3.texts().empty());

  // No Java at all: nothing.
  JavaPlaces none{j.dir.path + "/none", j.dir.path + "/none", j.places.jar_folder};
  // The jar folder is still the filled one, which leaves the missing Java as the reason for doing
  // nothing.
  JavaProviderStep(boxes3, idle, none);
  EXPECT_TRUE(idle.words.empty());
  EXPECT_TRUE(boxes3.texts().empty());
}

// Java is there but the provider's jar is not installed: no box, no elevation, no option, one log line.
TEST(JavaProvider, WithoutTheProviderJarTheStepOnlyLogs) {
  JavaHomes j;
  ScopedEnv java_options("JAVA_TOOL_OPTIONS", std::nullopt);
  const std::string home = MakeJava17Home(j.places.jvm_folder, "java-17");
  const std::string before = Slurp(home + "/conf/security/java.security");
  RecordingBoxes boxes;
  FakeElevator elevator;
  elevator.places = j.places;
  JavaProviderStep(boxes, elevator, j.places);
  EXPECT_TRUE(elevator.words.empty());
  EXPECT_TRUE(boxes.texts().empty());
  EXPECT_EQ(Slurp(home + "/conf/security/java.security"), before);
  EXPECT_EQ(qelvo::GetUserEnvironmentValue("JAVA_TOOL_OPTIONS"), std::nullopt);
  const std::string log = j.Log();
  const std::string line = "[Info] Provedor Java n\xe3o instalado (" + j.places.jar_folder + "/qvjca.jar)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and the last place found are the same, so the line is there exactly once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
}

// The elevated child's own exit code decides, through the real pkexec runner (a stand-in pkexec that
// records its arguments and ends as the elevated run would).
TEST(JavaProvider, OnlyAnElevatedRunThatEndsWithZeroCountsAsDone) {
  JavaHomes j;
  ScopedEnv java_options("JAVA_TOOL_OPTIONS", std::nullopt);
  j.InstallJars();
  // A Java 8 home that names the provider already but lacks the jars: the step asks for "jarcopy".
  const std::string home = j.dir.path + "/jdk1.8.0";
  fs::create_directories(home + "/jre/lib/ext");
  fs::create_directories(home + "/jre/lib/security");
  WriteText(home + "/release", "JAVA_VERSION=\"1.8.0_202\"\n");
  // The entry is in place as number 2 and `jre/lib/ext` is empty, so the jars are all that is left
  // to do.
  WriteText(home + "/jre/lib/security/java.security",
            std::string("security.provider.1=sun.security.provider.Sun\nsecurity.provider.2=") + kJavaProviderClass + "\n");
  WriteText(j.places.environment_file, "JAVA_HOME=" + home + "\n");
  const std::string pkexec = j.dir.path + "/pkexec";
  const struct {
    int code;
    std::string_view box;
  } cases[] = {
      {0, text::kJavaDone},
      {1, text::kJavaFailed2},    // the copy failed in the elevated run
      {126, text::kJavaFailed2},  // the user dismissed the prompt
      {127, text::kJavaFailed2},  // not authorised
  };
  for (const auto &c : cases) {
    // The script stores its second argument, the word that follows the program to run, and copies
    // nothing. Each round therefore starts from the same state, and with code 0 the step reports
    // success although no jar arrived: the exit code decides, not a look at the folder.
    WriteText(pkexec, "#!/bin/sh\necho \"$2\" > '" + j.dir.path + "/word'\nexit " + std::to_string(c.code) + "\n");
    // The kernel runs a script only if it has an execute bit, which an ordinary newly written file
    // lacks.
    chmod(pkexec.c_str(), 0755);
    PkexecElevator elevator(std::chrono::seconds(30), pkexec);
    RecordingBoxes boxes;
    JavaProviderStep(boxes, elevator, j.places);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{std::string(text::kJavaBefore), std::string(c.box)})) << c.code;
    EXPECT_EQ(Slurp(j.dir.path + "/word"), "jarcopy\n");
  }
}

// Java itself reads the edited file: with the provider's jar on the class path and JAVA_TOOL_OPTIONS set,
// the default smart-card terminal factory is ours.
TEST(JavaProvider, JavaPicksTheProviderUp) {
  TempDir dir;
  const std::string file = dir.path + "/java.security";
  WriteText(file, Slurp(kDebianSecurity));
  int count = 0;
  bool present = false;
  ASSERT_TRUE(ScanJavaSecurity(file, &present, &count));
  ASSERT_TRUE(AppendJavaProviderLine(file, &count));
  fs::create_directories(dir.path + "/src/com/zuberanetworks/scterminal");
  // A minimal provider that registers one TerminalFactory under its own name. Java creates the
  // implementation by reflection and passes a parameter, so `StubSpi` needs the public constructor
  // taking an Object. Returning null for the terminals does no harm, since the check asks for the
  // factory's type and nothing else.
  WriteText(dir.path + "/src/com/zuberanetworks/scterminal/ZuberaTerminalProvider.java",
            "package com.zuberanetworks.scterminal;\n"
            "public final class ZuberaTerminalProvider extends java.security.Provider {\n"
            "  public ZuberaTerminalProvider() {\n"
            "    super(\"ZuberaTerminalProvider\", \"1.0\", \"stub\");\n"
            "    put(\"TerminalFactory.ZuberaTerminalProvider\", StubSpi.class.getName());\n"
            "  }\n"
            "  public static final class StubSpi extends javax.smartcardio.TerminalFactorySpi {\n"
            "    public StubSpi(Object parameter) {}\n"
            "    protected javax.smartcardio.CardTerminals engineTerminals() { return null; }\n"
            "  }\n"
            "}\n");
  WriteText(dir.path + "/src/Check.java",
            "public class Check { public static void main(String[] a) {\n"
            "  System.out.println(javax.smartcardio.TerminalFactory.getDefault().getType()); } }\n");
  const std::string jdk = JDK17_HOME;
  // Each command runs only if the one before it succeeded, and the compiler's messages are
  // captured too, so any output besides "built" fails the test with its text shown.
  ASSERT_EQ(RunCommand("cd '" + dir.path + "/src' && '" + jdk + "/bin/javac' -d ../classes Check.java " +
                       "com/zuberanetworks/scterminal/ZuberaTerminalProvider.java 2>&1 && '" + jdk +
                       "/bin/jar' cf ../stub.jar -C ../classes . 2>&1 && echo built"),
            "built\n");
  // The doubled equals sign makes the JVM use this file in place of its own `java.security`; a
  // single one would merely add to it. The JDK's installation stays untouched.
  const std::string out = RunCommand("JAVA_TOOL_OPTIONS='" + std::string(kJavaToolOptionsValue) + "' '" + jdk +
                                     "/bin/java' -Djava.security.properties==" + file + " -cp '" + dir.path +
                                     "/stub.jar' Check 2>&1");
  EXPECT_NE(out.find("Picked up JAVA_TOOL_OPTIONS"), std::string::npos) << out;
  // The line feeds on both sides demand a line holding just this name. The first one comes from
  // the "Picked up" notice, which the JVM writes to stderr before the program's output.
  EXPECT_NE(out.find("\nZuberaTerminalProvider\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace fennik
