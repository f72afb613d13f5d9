/*
 * Prints what the loaded effect module says about itself: its registration record, about text,
 * string table and parameters, named in the host language. RunInfo opens the host, asks the effect
 * for its about text and tidies the line ends before printing anything, then writes plain text to
 * standard output section by section. An about call that fails leaves that text empty, and the
 * rest is still printed.
 */
#include <cstdio>
#include <string>

#include "commands.h"
#include "failure.h"
#include "minihost/services.h"
#include "shell/host/host.h"

namespace {

// Eight digits with leading zeros, so 513 shows as 0x00000201.
std::string Hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

// The numbers are Windows language identifiers; one not listed shows as "?" beside its number, so
// further languages print without a change here.
const char* LanguageName(int32_t id) {
    switch (id) {
    case 1033: return "English";
    case 1031: return "German";
    case 1034: return "Spanish";
    case 1036: return "French";
    case 1040: return "Italian";
    case 1041: return "Japanese";
    default: return "?";
    }
}

} // namespace

int RunInfo(const GlobalOptions& global) {
    Host host = OpenHost(global);
    const minihost::Registration& record = host.module->registration();
    const minihost::Language language = minihost::HostLanguage();
    const minihost::LocalizedName local = record.ForLanguage(minihost::LanguageId(language));

    // The about text, formatted by the effect in the host language.
    HostInput input = host.effect->MakeInput();
    HostOutput output{};
    std::string about;
    if (host.effect->Call(CmdAbout, input, output, nullptr, nullptr, nullptr) == 0) {
        // The effect fills this fixed-size array, so the last byte is forced to zero: a text that
        // fills it would otherwise be read past its end.
        output.message[HostMessageLength - 1] = '\0';
        const std::string text = minihost::ShownText(output.message);
        for (const char* c = text.c_str(); *c; ++c) {
            // Each \r or \n becomes one newline, after the spaces before it are dropped: "Name
            // \rText" gives "Name\nText".
            if (*c == '\r' || *c == '\n') {
                // Lines end where the text does: some tables pad theirs with spaces.
                while (!about.empty() && about.back() == ' ')
                    about.pop_back();
                about += '\n';
            } else {
                about += *c;
            }
        }
        // Trailing spaces and newlines are removed in one loop, since they may alternate at the
        // end.
        while (!about.empty() && (about.back() == ' ' || about.back() == '\n'))
            about.pop_back();
    }

    std::printf("%s\n", local.name.c_str());
    std::printf("  module:       %s\n", host.module->path().c_str());
    std::printf("  category:     %s\n", local.category.c_str());
    std::printf("  kind:         %s\n", minihost::FourCCText(record.kind).c_str());
    std::printf("  vendor:       %s\n", minihost::FourCCText(record.vendor).c_str());
    std::printf("  entry point:  %s\n", record.entryPoint.c_str());
    std::printf("  match name:   %s\n", record.matchName.c_str());
    std::printf("  version:      %s (eVER)\n", Hex(record.eVER).c_str());
    std::printf("  interface:    %d (ePVR), %u.%u (eSVR)\n", record.ePVR, record.eSVRMajor, record.eSVRMinor);
    std::printf("  flags:        %s (eGLO), %u (eINF), %u (hvFL), %u (hvRD)\n", Hex(record.eGLO).c_str(), record.eINF,
                record.hvFL, record.hvRD);
    std::printf("  languages:\n");
    for (const auto& entry : record.languages)
        std::printf("    %-5d %-9s %s, %s\n", entry.language, LanguageName(entry.language), entry.name.c_str(),
                    entry.category.c_str());
    std::printf("\n%s\n", about.c_str());

    // The string table as the effect loaded it at set-up, in the host language.
    if (const auto strings = minihost::LoadedStrings(host.module.get())) {
        std::printf("\nstrings:\n");
        for (size_t i = 0; i < strings->size(); ++i) {
            // A newline is shown as the two characters \n so that each string stays on one row
            // beside its index.
            std::string shown;
            for (const char c : minihost::ShownText((*strings)[i]))
                shown += c == '\n' ? std::string("\\n") : std::string(1, c);
            while (!shown.empty() && shown.back() == ' ')
                shown.pop_back();
            std::printf("  %2zu  %s\n", i, shown.c_str());
        }
    }

    // The parameters as the effect declared them, named in the host language.
    std::printf("\nparameters:\n");
    // Counts from 1, so position 0 is left out; only sliders print a range and a default.
    for (int32_t position = 1; position < host.instance->paramCount(); ++position) {
        const HostParam& p = host.instance->definition(position);
        const std::string name = host.instance->ShownName(position);
        if (p.kind == HostParamKindSlider)
            std::printf("  %d  %s: %d to %d, default %d\n", position, name.c_str(), p.u.slider.validMin,
                        p.u.slider.validMax, p.u.slider.defaultValue);
        else
            std::printf("  %d  %s\n", position, name.c_str());
    }
    return ExitOk;
}
