// The build's edition and everything that differs between the hosted and the self-hosted
// builds: names, folders, link scheme, the hosted service's addresses, the rewriting of help
// and message texts into the self-hosted wording, and the checks that keep the two editions
// apart at run time.
//
// The library is compiled twice, into velx_edition_hosted and velx_edition_selfhosted; every
// other library asks these functions at run time and each program links one of the two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velx::edition {

// The info label of a volume key's verifier: 16 bytes naming the key check and its version. The
// control plane stores its verifiers with the same label, so it never changes.
inline constexpr std::string_view kKeyCheckLabel = "velx-keycheck-v1";
static_assert(kKeyCheckLabel.size() == 16);

// The edition text, "hosted" or "selfhosted", as sent in the X-Velx-Edition header.
std::string_view Edition();

// Whether this is the self-hosted build: the one test of the edition that callers make.
bool SelfHosted();

// "" or "Self-Hosted": the version line's label.
std::string_view Label();
// "Vellumix" or "Vellumix Self-Hosted".
std::string_view ProductName();
// The product name of the other edition.
std::string_view OtherProductName();
// The command word: "velx" or "velx-sh".
std::string_view CommandName();
// The command line's program file name: CommandName() with the platform's program suffix.
std::string ExeName();
// ".velx" or ".velx-selfhosted": the command line's folder name and the key folder's name.
std::string_view ConfigDirName();
// The home folder joined with ConfigDirName(); empty when there is no home folder.
std::string KeyDir();
// Where an earlier build may have left key files: empty in the hosted edition, the home
// folder joined with ".velx" in the self-hosted one (empty without a home folder).
std::string LegacyKeyDir();
// The credential-store service of the agent's saved sign-in.
std::string_view KeyringService();
// The credential-store service of the command line's profile tokens.
std::string_view ProfileKeyringService();
// The link scheme without "://": "vellumix" or "vellumix-selfhosted".
std::string_view LinkScheme();
// The agent's folder under the local application data: "Velx" or "Velx-SelfHosted".
std::string_view WindowsRootName();
// The folder name of the agent's settings, data and socket folders: "vellumix" or
// "vellumix-selfhosted".
std::string_view AgentSocketDir();
// The desktop app's single-instance name.
std::string_view SingleInstanceName();

// Settings of the build (CMake cache variables). They name the hosted service in both
// editions: the self-hosted build needs them to refuse it and to rewrite texts.
std::string_view HostedAPIBase();
std::string_view HostedDownloadBase();
std::string_view HostedDomain();
// The example self-hosted API address that CommandText writes in place of HostedAPIBase().
std::string_view ExampleAPIBase();
// The hosted web site's page of the command-line client, and the hosted documentation's page
// of the export format: both named by the README of every export part.
std::string_view HostedCLIPage();
std::string_view HostedExportDocs();
// The public key that release feeds are signed with, as a minisign public key file's text: a
// comment naming its key id, then the key line. Both editions carry the same key.
std::string_view ReleasePublicKey();

// A help or message text written for the hosted edition, in this edition's wording: unchanged
// in the hosted edition; in the self-hosted edition the key folder, the hosted API address,
// the link scheme and the command word "velx" are rewritten.
std::string CommandText(std::string_view text);

// Whether "velx" stands at byte position pos of text as a whole command word: not part of a
// longer word, a path, a file name or a variable, and not on a line that runs limactl.
bool IsCommandWord(std::string_view text, std::size_t pos);

// Whether text, trimmed and in any case, begins with either edition's link scheme and "://".
bool EnrolLink(std::string_view text);

// Whether this build refuses to talk to host (a host name, optionally with a port): only the
// self-hosted build does, for the hosted service's domain and its subdomains.
bool RefusesHost(std::string_view host);

// Empty when a control plane reporting the given edition suits this build; else the sentence
// that tells the user which command to install.
std::string Mismatch(std::string_view controlPlaneEdition);

}  // namespace velx::edition
