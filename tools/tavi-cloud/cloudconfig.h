#pragma once

// The settings of one tavi-cloud run: the configuration file (key pairs and limits) merged with
// the command-line flags, which override every value of the file except the secrets.

#include <QString>

#include <cstdint>

struct KeyPair
{
    QString accessKeyId; // 16 upper-case hexadecimal characters
    QString secretKey; // 32 upper-case hexadecimal characters
    bool isSet() const { return !accessKeyId.isEmpty(); }
};

struct CloudConfig
{
    KeyPair production;
    KeyPair test;

    int steps = 3; // query replies until a job reaches progress 100
    int sleepTime = 0; // "sleep_time" of query replies, seconds
    int tokenLifetimeSeconds = 86400;
    int maxClockSkewSeconds = 900;
    int urlLifetimeSeconds = 3600; // signed upload and download URLs
    std::int64_t maxBodyBytes = std::int64_t(1) << 30; // one object upload
    std::int64_t maxApiBodyBytes = 1 << 20; // one JSON request of the services
    std::int64_t maxStoredBytes = std::int64_t(16) << 30; // all stored objects together
    int maxJobs = 1000;
    int maxObjects = 1000;
    int maxTokens = 10000;
    int maxJournalEntries = 100000; // kept in memory for the control endpoint
    int maxStallSeconds = 300;
    // Per port of the services and the storage: one per open connection. A 32-bit process
    // has room for about 400 threads' stacks at most, less under the address sanitizer.
    int threads = sizeof(void*) == 4 ? 32 : 128;
    int keepAliveSeconds = 30;
    int ocrTimeoutSeconds = 120;
    int abandonSeconds = 3600; // an unfinished job nobody asked about for this long is dropped

    QString stateDir; // empty: a new temporary folder
    bool keepState = false;
    QString controlToken; // empty: a random one, printed in the ready line
    QString rulesFile;

    bool https = true;
    QString certFile;
    QString keyFile;
    int translatePort = 0;
    int picturePort = 0;
    int storagePort = 0;
    int controlPort = 0;

    QString settingsDir; // --write-settings: the client's settings go there
    bool detach = false; // --detach: run in the background once ready

    // Reads the flags and the configuration file they name. Returns false with a message for
    // the user on any error; sets *help when --help was given.
    bool parse(int argc, char** argv, QString* error, bool* help);
    static QString usage();
};
