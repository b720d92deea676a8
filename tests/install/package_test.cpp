// The Debian packages as scripts/package.sh builds them (dpkg-buildpackage): what each one holds,
// what it depends on, and how its programs were built. The packages take minutes to build, so
// the test inspects those found in build-pkg/ (or $QCP_PACKAGE_DIR) and skips when there are
// none.
#include "shell.h"
#include "vod_service_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qcp_install_test::HaveCommand;
using qcp_install_test::Quoted;
using qcp_install_test::ReadFile;
using qcp_install_test::RunCommand;
using qcp_install_test::RunResult;

namespace {

// The version at the top of debian/changelog, which the packages carry.
std::string ChangelogVersion() {
    // The match refers to the text it was found in, so the changelog is kept in a named string;
    // the group is copied into the returned string before that text goes away.
    std::smatch top;
    const std::string changelog = ReadFile(fs::path(QCP_SOURCE_DIR) / "debian/changelog");
    if (!std::regex_search(changelog, top, std::regex(R"(^quilloncloud-uploader \(([^)]+)\))")))
        return "";
    return top[1];
}

// Does not use the Package fixture, so it runs even where no packages have been built.
TEST(PackageSources, ChangelogAndMetainfoCarryTheVersionTheProgramsPrint) {
    EXPECT_EQ(ChangelogVersion(), QCP_VERSION);
    const std::string metainfo =
        ReadFile(fs::path(QCP_SOURCE_DIR) / "packaging/example.quilloncloud.uploader.metainfo.xml");
    std::smatch newest;
    // The search stops at the first release element, so the metainfo has to list the newest
    // release first.
    ASSERT_TRUE(
        std::regex_search(metainfo, newest, std::regex(R"re(<release version="([^"]+)")re")));
    EXPECT_EQ(newest[1], QCP_VERSION) << "the newest release the metainfo lists";
}

// One binary package: the files it holds, besides the copyright and changelog every package has
// in /usr/share/doc/<name>/.
struct PackageCase {
    std::string name;
    // "all" or "amd64", as it appears in the package's file name. "all" also marks the package
    // that has no program and no debug symbols.
    std::string architecture;
    // Paths without a leading slash, in the form Files() returns, so that the two sets can be
    // compared directly.
    std::set<std::string> files;
};

// The expected content is written out by hand, not derived from the build, so a file that is newly
// installed or no longer installed shows up as a difference until this list is changed with it.
std::vector<PackageCase> Packages() {
    const auto docs = [](const std::string& name, bool examples) {
        std::set<std::string> files = {"usr/share/doc/" + name + "/README.md.gz"};
        if (examples)
            files.insert("usr/share/doc/" + name + "/examples/setting.ini");
        return files;
    };
    PackageCase desktop{"quilloncloud-uploader",
                        "amd64",
                        {"usr/bin/uploader", "usr/share/man/man1/uploader.1.gz",
                         "usr/share/applications/example.quilloncloud.uploader.desktop",
                         "usr/share/metainfo/example.quilloncloud.uploader.metainfo.xml",
                         "usr/share/icons/hicolor/scalable/apps/quilloncloud-uploader.svg"}};
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        desktop.files.insert("usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                             std::to_string(size) + "/apps/quilloncloud-uploader.png");
    }
    desktop.files.merge(docs(desktop.name, true));
    PackageCase cli{"quilloncloud-uploader-cli",
                    "amd64",
                    {"usr/bin/uploader-cli", "usr/share/man/man1/uploader-cli.1.gz",
                     "usr/share/bash-completion/completions/uploader-cli",
                     "usr/share/zsh/vendor-completions/_uploader-cli"}};
    cli.files.merge(docs(cli.name, true));
    // Gets no README from docs(); besides its manual page it holds only the two files added below.
    PackageCase common{
        "quilloncloud-uploader-common", "all", {"usr/share/man/man5/setting.ini.5.gz"}};
    PackageCase service{"vod-service",
                        "amd64",
                        {"usr/bin/vod-service", "usr/share/man/man1/vod-service.1.gz",
                         "usr/share/bash-completion/completions/vod-service",
                         "usr/share/zsh/vendor-completions/_vod-service",
                         "lib/systemd/system/vod-service.service", "etc/default/vod-service"}};
    service.files.merge(docs(service.name, false));
    std::vector<PackageCase> packages = {desktop, cli, common, service};
    // Taken by reference, so that the two paths are added to the packages in the vector and not to
    // copies.
    for (PackageCase& package : packages) {
        package.files.insert("usr/share/doc/" + package.name + "/copyright");
        package.files.insert("usr/share/doc/" + package.name + "/changelog.gz");
    }
    return packages;
}

// SetUp settles the folder and skips the test when there is nothing to inspect; a skip there keeps
// the test body from running. Deb, Files, Field and Unpack then let dpkg-deb read the archives, so
// nothing is installed on the machine.
class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveCommand("dpkg-buildpackage"))
            GTEST_SKIP() << "dpkg-buildpackage is missing: no Debian packages are built here";
        const char* dir = std::getenv("QCP_PACKAGE_DIR");
        folder_ = dir != nullptr && dir[0] != '\0' ? fs::path(dir)
                                                   : fs::path(QCP_SOURCE_DIR) / "build-pkg";
        // One package stands for all: if it is absent the tests are skipped, but if it is there,
        // another missing package is a failure. The file name includes the changelog's version, so
        // packages left from another version count as absent.
        if (!fs::exists(Deb("quilloncloud-uploader-cli"))) {
            GTEST_SKIP() << "no packages in " << folder_.string()
                         << ": build them with scripts/package.sh (or set QCP_PACKAGE_DIR)";
        }
    }

    // Follows Debian's naming, name_version_architecture.deb. It only builds the path and does not
    // check that the file exists.
    fs::path Deb(const std::string& name, const std::string& architecture = "amd64") const {
        return folder_ / (name + "_" + ChangelogVersion() + "_" + architecture + ".deb");
    }

    // A control field of the package, "" when it has none.
    static std::string Field(const fs::path& deb, const std::string& field) {
        // The error stream is included, so a message from dpkg-deb becomes the returned value and
        // shows up in the failing comparison.
        std::string value =
            RunCommand("dpkg-deb -f " + Quoted(deb.string()) + " " + field + " 2>&1").output;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    // The package's regular files and links, as paths without the leading "./".
    static std::set<std::string> Files(const fs::path& deb) {
        const RunResult listing = RunCommand("dpkg-deb -c " + Quoted(deb.string()));
        std::set<std::string> files;
        std::istringstream lines(listing.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == 'd')
                continue;
            // Each line gives mode, owner, size and time before the path: "-rwxr-xr-x root/root
            // ... ./usr/bin/uploader" becomes "usr/bin/uploader". The offset of 3 skips the space,
            // the dot and the slash.
            const size_t path = line.find(" ./");
            if (path == std::string::npos)
                continue;
            std::string name = line.substr(path + 3);
            // A symbolic link is listed with its target, which is cut off here. Without an arrow
            // find returns npos and the name stays whole.
            name = name.substr(0, name.find(" -> "));
            files.insert(name);
        }
        return files;
    }

    // The package's files unpacked into a folder of their own.
    fs::path Unpack(const fs::path& deb) {
        // stem() takes off only the final ".deb", so name, version and architecture remain and
        // each package gets a separate folder.
        const fs::path into = unpacked_.path() / deb.stem();
        const RunResult r = RunCommand("dpkg-deb -x " + Quoted(deb.string()) + " " +
                                       Quoted(into.string()) + " 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return into;
    }

    fs::path folder_;
    qcp_test::TempDir unpacked_{"qcp-packages"};
};

TEST_F(Package, EachPackageHoldsItsOwnFilesAndNoOthers) {
    for (const PackageCase& package : Packages()) {
        SCOPED_TRACE(package.name);
        const fs::path deb = Deb(package.name, package.architecture);
        // Fatal, because the checks after it all read this file.
        ASSERT_TRUE(fs::exists(deb)) << deb;
        EXPECT_EQ(Field(deb, "Version"), QCP_VERSION) << "built from another version: rebuild";
        // Compared as whole sets, so a file too many fails just as a missing one does.
        EXPECT_EQ(Files(deb), package.files);
        // Debug symbols of each program come apart, and the program holds none.
        if (package.architecture != "all") {
            const fs::path dbgsym = Deb(package.name + "-dbgsym");
            EXPECT_TRUE(fs::exists(dbgsym)) << dbgsym;
            const std::set<std::string> symbols = Files(dbgsym);
            // Looks for paths such as usr/lib/debug/.build-id/ab/cdef.debug. The size is tested
            // before 6 is subtracted from it, since the unsigned result would wrap around for a
            // shorter path.
            EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](const std::string& path) {
                return path.rfind("usr/lib/debug/.build-id/", 0) == 0 && path.size() > 6 &&
                       path.compare(path.size() - 6, 6, ".debug") == 0;
            })) << "no detached debug symbols";
        }
    }
}

// The shared libraries a program asks for, from its dynamic section.
std::set<std::string> NeededLibraries(const fs::path& program) {
    // readelf reads the file without running it and lists only the libraries the program itself
    // names, not those that these load in turn. "(NEEDED) Shared library: [libc.so.6]" yields
    // libc.so.6.
    const RunResult dynamic = RunCommand("readelf -d " + Quoted(program.string()) + " 2>&1");
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> libraries;
    for (auto it = std::sregex_iterator(dynamic.output.begin(), dynamic.output.end(), needed);
         it != std::sregex_iterator(); ++it)
        libraries.insert((*it)[1]);
    return libraries;
}

TEST_F(Package, TheCommandLineProgramsNeedNoGraphicalLibrary) {
    for (const std::string name : {"quilloncloud-uploader-cli", "vod-service"}) {
        SCOPED_TRACE(name);
        const std::string depends = Field(Deb(name), "Depends");
        // Also shows that the field was really read; the searches for graphical names below would
        // all pass on an empty text.
        EXPECT_NE(depends.find(name == "vod-service" ? "libssl3" : "libcurl4"), std::string::npos)
            << depends;
        for (const char* graphical :
             {"qt", "Qt", "keychain", "libsecret", "libx11", "libgl", "libwayland"})
            EXPECT_EQ(depends.find(graphical), std::string::npos) << graphical << ": " << depends;
        const std::string program = name == "vod-service" ? "vod-service" : "uploader-cli";
        const std::set<std::string> libraries =
            NeededLibraries(Unpack(Deb(name)) / "usr/bin" / program);
        // If readelf failed, the set would be empty and the loop after this would check nothing.
        EXPECT_FALSE(libraries.empty());
        for (const std::string& library : libraries)
            EXPECT_EQ(library.find("Qt"), std::string::npos) << library;
    }
    // The desktop uploader needs what no library names: Qt's platform plugins to open a window
    // at all, and libsecret, which QtKeychain loads when it runs.
    const fs::path desktop = Deb("quilloncloud-uploader");
    const std::string depends = Field(desktop, "Depends");
    // The version is joined on as a neighbouring literal, so QCP_VERSION must be a string literal.
    // The "=" ties the uploader to the common package of the same version.
    for (const char* wanted : {"libqt6widgets6", "qt6-qpa-plugins", "libsecret-1-0",
                               "quilloncloud-uploader-common (= " QCP_VERSION ")"})
        EXPECT_NE(depends.find(wanted), std::string::npos) << wanted << ": " << depends;
    EXPECT_NE(Field(desktop, "Recommends").find("fonts-wqy-microhei"), std::string::npos);
    EXPECT_EQ(Field(desktop, "Suggests"), "quilloncloud-uploader-cli, vod-service");
}

// Checks the built programs themselves and not the compiler flags, so a flag lost anywhere in the
// package build is noticed.
TEST_F(Package, ProgramsCarryTheDistributionsHardening) {
    for (const auto& [name, program] : std::vector<std::pair<std::string, std::string>>{
             {"quilloncloud-uploader", "uploader"},
             {"quilloncloud-uploader-cli", "uploader-cli"},
             {"vod-service", "vod-service"}}) {
        SCOPED_TRACE(program);
        const std::string path = Quoted((Unpack(Deb(name)) / "usr/bin" / program).string());
        // readelf describes an ordinary shared library as DYN too, so the words after it are part
        // of the search.
        EXPECT_NE(RunCommand("readelf -h " + path).output.find("DYN (Position-Independent"),
                  std::string::npos)
            << "not PIE";
        EXPECT_NE(RunCommand("readelf -l " + path).output.find("GNU_RELRO"), std::string::npos);
        // Together with GNU_RELRO this gives full RELRO: all symbols are bound at start, after
        // which the loader can make the relocation tables read-only.
        EXPECT_NE(RunCommand("readelf -d " + path).output.find("BIND_NOW"), std::string::npos);
        // The dynamic symbols remain in a stripped program. Imports such as __memcpy_chk@GLIBC
        // show that at least one call was compiled in its checked form.
        const std::string symbols = RunCommand("readelf --dyn-syms -W " + path).output;
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
        EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(__[a-z]+_chk@)")))
            << "no fortified function";
        const std::string sections = RunCommand("readelf -S -W " + path).output;
        // Compilers leave a .comment section, which Debian's stripping step removes, so finding
        // one means that step did not run.
        EXPECT_EQ(sections.find(".comment"), std::string::npos) << "left unstripped";
    }
}

TEST_F(Package, TheServiceComesWithADisabledHardenedUnitAndItsOptionsAsAConffile) {
    const fs::path deb = Deb("vod-service");
    const fs::path root = Unpack(deb);
    const std::string unit = ReadFile(root / "lib/systemd/system/vod-service.service");
    // Each setting is matched as a complete line. The "-" before /etc/default/vod-service lets the
    // unit start without that file, and the empty CapabilityBoundingSet leaves the service no
    // capabilities. LoadCredential has systemd read the accounts file, so the dynamic user needs
    // no access to it.
    for (const char* line :
         {"\nDynamicUser=yes\n", "\nStateDirectory=vod-service\n",
          "\nLoadCredential=accounts:/etc/vod-service/accounts\n",
          "\nEnvironmentFile=-/etc/default/vod-service\n", "\nProtectSystem=strict\n",
          "\nNoNewPrivileges=yes\n", "\nPrivateTmp=yes\n", "\nCapabilityBoundingSet=\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    EXPECT_NE(ReadFile(root / "etc/default/vod-service").find("\nVOD_SERVICE_OPTIONS="),
              std::string::npos);

    // Control files are not part of what Unpack extracts, so they are taken out separately with
    // -e, into a folder whose name differs from the one Unpack uses.
    const fs::path control = unpacked_.path() / "vod-service-control";
    ASSERT_EQ(RunCommand("dpkg-deb -e " + Quoted(deb.string()) + " " + Quoted(control.string()))
                  .exit_code,
              0);
    // dpkg keeps an administrator's changes to a conffile when the package is upgraded. The
    // comparison is exact, so a second conffile would have to be added here.
    EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/default/vod-service\n");
    // Installed, not started by the package (nor enabled: checked by installing it).
    const std::string postinst = ReadFile(control / "postinst");
    // deb-systemd-invoke is the helper that debhelper's generated scripts use to start a unit.
    EXPECT_EQ(postinst.find("deb-systemd-invoke"), std::string::npos) << postinst;
}

}  // namespace
