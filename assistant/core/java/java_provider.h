// The Java security-provider installer: registers the smart-card terminal provider class in the Java
// installations' `java.security` and tells the user's Java programs to use it by default (the variable
// JAVA_TOOL_OPTIONS, set only while the options page exists).
//
// Java homes: the machine's JAVA_HOME (/etc/environment); when it is empty, every Java under
// /usr/lib/jvm that has a `release` file, links resolved so that each counts once. Java 9 and later
// keep the security file in conf/security (a link on Debian: the real file is rewritten in its own
// folder, by rename, mode and owner kept, after a one-time backup "java.security.fennik-orig"); they
// have no extension folder and none is ever made (they refuse to start with one), so no jar is copied:
// Java programs put the installed jars on their class path. Java 8 layouts keep their extension folder
// (jre/lib/ext when the home's path holds "jdk", else lib/ext) and get the installed jars copied, only
// from the root-owned installation folder.
#pragma once

#include <string>
#include <vector>

namespace fennik {

inline constexpr const char *kJavaHomeName = "JAVA_HOME";
inline constexpr const char *kJavaProviderClass = "com.zuberanetworks.scterminal.ZuberaTerminalProvider";
inline constexpr const char *kJavaToolOptionsName = "JAVA_TOOL_OPTIONS";
inline constexpr const char *kJavaToolOptionsValue =
    "-Djavax.smartcardio.TerminalFactory.DefaultType=ZuberaTerminalProvider";
inline constexpr const char *kJavaSecurityBackupSuffix = ".fennik-orig";
inline constexpr const char *kProviderJars[] = {"qvjca.jar", "qelvojavalib.jar"};

// Where the installer looks; each default is the machine's own.
struct JavaPlaces {
  std::string environment_file = "/etc/environment";
  std::string jvm_folder = "/usr/lib/jvm";
  std::string jar_folder;  // empty: the installation's <prefix>/share/java
};

struct JavaHome {
  std::string path;  // links resolved
  int major = 0;     // 8 for "1.8.0_x", 17 for "17.0.x"
};

// The Java version of a home from its `release` file (JAVA_VERSION); without one, 9 when the home has
// conf/security/java.security, else 8.
int JavaMajorVersion(const std::string &home);
// Every Java home to edit (see above); none when Java is not installed.
std::vector<JavaHome> FindJavaHomes(const JavaPlaces &places = {});
// `IsJavaHomeSet`: there is a Java home.
bool IsJavaHomeSet(const JavaPlaces &places = {});
// `GetJavaExtFolder`: the extension folder of a Java 8 layout; "" on Java 9 and later.
std::string GetJavaExtFolder(const JavaHome &home);
// `GetJavaSecurityFile`: the security file, a link resolved to the real file.
std::string GetJavaSecurityFile(const JavaHome &home);

// `ScanJavaSecurity`: `count` becomes the highest n of the active lines "security.provider.<n>=" (0 when
// none) and `present` whether one of them names the terminal provider class. False, both left as they
// were, when the file cannot be read.
bool ScanJavaSecurity(const std::string &path, bool *present, int *count);
// `AppendJavaProviderLine`: puts "security.provider.<count+1>=<class>" right after the line of
// provider `count` and replaces the file whole (links resolved, mode and owner kept, the one-time backup
// first); `count` becomes count+1. False, the file and its folder as they were, when no line has that
// number or the file cannot be replaced.
bool AppendJavaProviderLine(const std::string &path, int *count);
// `IsJavaProviderInstalled`: every Java home's security file names the class.
bool IsJavaProviderInstalled(const JavaPlaces &places = {});
// `InstallJavaProviderEntry` (the word "javaprovider"): appends the line in every home that lacks it;
// logs "Instalação do Java Zubera Default Provider [%d] security.provider.[%d]" for each. True when every
// home names the class afterwards.
bool InstallJavaProviderEntry(const JavaPlaces &places = {});
// The word "javaprovider-remove": takes out only the lines naming the class, in every home.
bool RemoveJavaProviderEntry(const JavaPlaces &places = {});

// Whether the installed jars are in every Java 8 extension folder (always true without Java 8).
bool ProviderJarsInPlace(const JavaPlaces &places = {});
// `CopyProviderJars` without a window (the word "jarcopy", and after "javaprovider"): copies the two jars
// of the installation folder into each Java 8 extension folder that exists, only when the folder and
// the jars are root's and writable by no one else. True when every jar is in place afterwards.
bool CopyProviderJars(const JavaPlaces &places = {});
// The installation's folder of the jars.
std::string InstalledJarFolder(const JavaPlaces &places = {});
// The provider's own jar (the first of kProviderJars) is installed there as a file.
bool ProviderJarInstalled(const JavaPlaces &places = {});

}  // namespace fennik
