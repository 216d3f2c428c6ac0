// The verbs of the qvl tool. Each takes the run's settings and returns its
// exit status (Cli.h), or throws qvl::Error, which main() reports on stderr
// as one line with the status of its kind. Each verb's options and help
// text live beside its code.
#pragma once

#include <string>

#include "Cli.h"

namespace qvl::tool {

const Verb& showVerb();
const Verb& checkVerb();
const Verb& exportVerb();
const Verb& flattenVerb();
const Verb& createVerb();
const Verb& convertVerb();

int show(const Invocation& inv);
int check(const Invocation& inv);
int exportLayers(const Invocation& inv);
int flatten(const Invocation& inv);
int create(const Invocation& inv);
int convert(const Invocation& inv);

// Help texts: the overview (one screen), one per verb ("" when the verb is
// unknown), and the manual page in roff, made of the same texts.
std::string overviewHelp();
std::string verbHelp(const std::string& verb);
std::string manPage();
// `qvl help formats`: the output formats' table (host/formats/OutputFormat.h),
// a line each (name, suffixes, what it holds, what it keeps), which the bash
// completion reads too.
std::string formatsHelp();

// A file-name component for a layer: index and a safe form of its name that
// no document can turn into a path ("03-Sun_disc.png").
std::string layerFileName(int index, const std::string& layerName);

}  // namespace qvl::tool
