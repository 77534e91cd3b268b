#include "protocol/cloud/PreferredLanguage.hpp"

#include <gtest/gtest.h>

#include <map>

#include "protocol/cloud/CloudAmbervaleRelease.hpp"

namespace velto {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookup(const Environment& environment) {
    return [environment](const char* name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    };
}

TEST(PreferredLanguage, FirstTagFromTheLocaleVariables) {
    struct Case {
        Environment environment;
        std::optional<std::string> tag;
    };
    const Case cases[] = {
        {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
        {{{"LANG", "en"}}, "en"},
        {{{"LANG", "C"}}, std::nullopt},
        {{{"LANG", "C.UTF-8"}}, std::nullopt},
        {{{"LANG", "POSIX"}}, std::nullopt},
        {{}, std::nullopt},
        // LANGUAGE lists languages in order; empty entries are skipped.
        {{{"LANGUAGE", "pt_PT:en_GB"}, {"LANG", "de_DE.UTF-8"}}, "pt-PT"},
        {{{"LANGUAGE", ":fr"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
        // An empty variable counts as unset.
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "es_MX.UTF-8"}, {"LANG", "de_DE"}}, "es-MX"},
        {{{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_MX"}, {"LANG", "de_DE"}}, "it-IT"},
        {{{"LC_ALL", "C"}, {"LANG", "pt_BR.UTF-8"}}, std::nullopt},  // the first set variable decides
        {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "en_US"}}, "pt-BR"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
        EXPECT_EQ(PreferredLanguage::first(lookup(c.environment)), c.tag) << shown;
    }
}

TEST(PreferredLanguage, ChoosesTheReleaseNotes) {
    CloudAmbervaleRelease release;
    release.notesEn = "English";
    release.notesPt = "Português";
    EXPECT_EQ(release.localizedNotes(PreferredLanguage::first(lookup({{"LANG", "pt_BR.UTF-8"}}))), "Português");
    EXPECT_EQ(release.localizedNotes(PreferredLanguage::first(lookup({{"LANG", "C"}}))), "English");
}

}  // namespace
}  // namespace velto
