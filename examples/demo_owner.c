/* The owner of the demo in plain C: the application that owns the instrument. It opens the
 * simulated driver's session on the channels 0,1 of "SimDev1", publishes it with
 * qvTavrelRemote_AllocateServer, serves it until its standard input ends, then stops serving
 * (qvTavrelRemote_FreeServer) and closes the driver session.
 *
 *   demo_owner          serve until the standard input ends
 *   demo_owner --help   say what it does and which platform root it uses
 *
 * The driver is the module of the platform root's system folder, the one the library binds:
 * the owner loads that very file and takes the driver's session functions from it, as an
 * application loads its instrument driver, so that the session it opens is one the library can
 * serve. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qvsim_qvtavrel.h"
#include "qvtavrelRemote.h"

static const char kResource[] = "SimDev1";
static const char kChannels[] = "0,1";

/* The platform root, as the platform layer chooses it, and the driver's file in it. */
static int rootIsSet(void) {
    const char* root = getenv("QVPLATFORM_ROOT");
    return root != NULL && root[0] != '\0';
}

static const char* platformRoot(void) {
    return rootIsSet() ? getenv("QVPLATFORM_ROOT") : "/tmp/qvplatform";
}

static void driverPath(char* path, size_t size) {
    snprintf(path, size, "%s/Windows/System32/libqvtavrel_64.so", platformRoot());
}

static void usage(FILE* out) {
    char path[4096];
    driverPath(path, sizeof path);
    fprintf(out,
            "usage: demo_owner [--help]\n"
            "The owner of the demo: opens the simulated instrument driver on the channels %s of %s,\n"
            "serves the session to other processes (qvTavrelRemote_AllocateServer) until its standard\n"
            "input ends, then stops serving (qvTavrelRemote_FreeServer) and closes the session.\n"
            "Platform root: %s (%s); prepare it with demo_setup first.\n"
            "Driver: %s\n",
            kChannels, kResource, platformRoot(), rootIsSet() ? "QVPLATFORM_ROOT" : "QVPLATFORM_ROOT is not set",
            path);
}

/* Prints the outcome of a step: "ok", or the status code and its text. */
static void report(const char* what, ViStatus status) {
    char text[256] = "";
    if (status == 0) {
        printf("[owner    pid %ld] %s: ok\n", (long)getpid(), what);
    } else {
        qvTavrelRemote_error_message(0, status, text);
        printf("[owner    pid %ld] %s: 0x%08X %s\n", (long)getpid(), what, (unsigned)status, text);
    }
    fflush(stdout);
}

/* A function of the driver module (ISO C has no conversion from dlsym's object pointer). */
static void* function(void* module, const char* name) {
    void* found = dlsym(module, name);
    if (found == NULL) {
        printf("[owner    pid %ld] the driver has no %s\n", (long)getpid(), name);
    }
    return found;
}

int main(int argc, char** argv) {
    char path[4096];
    void* driver;
    void* symbol;
    qvTavrel_InitializeWithChannels_fn driverOpen;
    qvTavrel_close_fn driverClose;
    ViSession vi = 0;
    ViStatus status;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (argc != 1) {
        usage(stderr);
        return 2;
    }

    driverPath(path, sizeof path);
    driver = dlopen(path, RTLD_NOW);
    if (driver == NULL) {
        printf("[owner    pid %ld] cannot load the driver %s (run demo_setup first): %s\n", (long)getpid(), path,
               dlerror());
        return 1;
    }
    symbol = function(driver, "qvTavrel_InitializeWithChannels");
    memcpy(&driverOpen, &symbol, sizeof driverOpen);
    symbol = function(driver, "qvTavrel_close");
    memcpy(&driverClose, &symbol, sizeof driverClose);
    if (driverOpen == NULL || driverClose == NULL) {
        return 1;
    }

    status = driverOpen(kResource, kChannels, 0, "", &vi);
    report("open the simulated driver on SimDev1 channels 0,1", status);
    if (status < 0) {
        return 1;
    }
    status = qvTavrelRemote_AllocateServer(kResource, vi);
    report("serve it (qvTavrelRemote_AllocateServer)", status);
    if (status != 0) {
        driverClose(vi);
        return 1;
    }
    printf("[owner    pid %ld] ready\n", (long)getpid());
    fflush(stdout);

    while (getchar() != EOF) {
    }

    /* The session is closed only once nothing serves it any more. */
    status = qvTavrelRemote_FreeServer(vi);
    report("stop serving (qvTavrelRemote_FreeServer)", status);
    if (status != 0) {
        return 1;
    }
    report("close the driver session", driverClose(vi));
    return 0;
}
