// The hook between the command and the editor's server (app/editor/): the
// command parses `lattifold edit` and hands over; the server does the rest.
#pragma once

#include <string>

struct EditOptions {
    std::string input; // the plate: an image, a sequence or a movie
    long long plateOffset = 0;
    std::string project; // a project to open and save, or empty
    int port = 8080;
    std::string listen = "127.0.0.1"; // the one interface the server binds
    // The run's secret, given so that a restarted editor accepts the pages the
    // last one opened; empty: a new one.
    std::string token;
    std::string modulePath; // the effect module, already resolved
    std::string language;   // host language: en, de, fr or ja
};

// Runs the editor until it is stopped; returns the exit status (0, 1, or 130
// after SIGINT). Errors are printed as one "lattifold: ..." line.
int RunEdit(const EditOptions& options);
