/* A client of the demo in plain C, using only qvtavrelRemote.h.
 *
 *   demo_client A   sets 1.5 V on channel 0, enables the output and measures it
 *   demo_client B   measures channel 0, lowers itself to read-only and tries to set a level
 *
 * Both open "SimDev1" channels 0,1 with "Simulate=1": the option only skips the device
 * reservation (which would let only one of them hold channel 0); every call still travels to the
 * owner's instrument. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvtavrelRemote.h"

static char role[8];

static void report(ViSession vi, const char* what, ViStatus status) {
    char text[1024];
    ViStatus code = 0;
    if (status == 0) {
        printf("[client %s pid %ld] %s: ok\n", role, (long)getpid(), what);
    } else {
        qvTavrelRemote_GetError(vi, &code, (ViInt32)sizeof text, text);
        printf("[client %s pid %ld] %s: 0x%08X %s\n", role, (long)getpid(), what, (unsigned)status, text);
    }
    fflush(stdout);
}

int main(int argc, char** argv) {
    ViSession vi = 0;
    ViReal64 measured = 0;
    ViStatus status;
    if (argc != 2 || (strcmp(argv[1], "A") != 0 && strcmp(argv[1], "B") != 0)) {
        fprintf(stderr, "usage: demo_client A|B\n");
        return 2;
    }
    strcpy(role, argv[1]);
    status = qvTavrelRemote_InitializeWithChannels("SimDev1", "0,1", 0, "Simulate=1", &vi);
    report(0, "open SimDev1 channels 0,1", status);
    if (status != 0) {
        return 1;
    }
    if (role[0] == 'A') {
        report(vi, "set 1.5 V on channel 0", qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 1.5));
        report(vi, "enable channel 0", qvTavrelRemote_ConfigureOutputEnabled(vi, "0", 1));
        status = qvTavrelRemote_Measure(vi, "0", 1, &measured);
        report(vi, "measure channel 0", status);
        printf("[client %s pid %ld] channel 0 measures %.3f V\n", role, (long)getpid(), measured);
    } else {
        status = qvTavrelRemote_Measure(vi, "0", 1, &measured);
        report(vi, "measure channel 0", status);
        printf("[client %s pid %ld] channel 0 measures %.3f V\n", role, (long)getpid(), measured);
        report(vi, "lower own privilege to read (1)", qvTavrelRemote_RequestPrivilege(vi, 1));
        report(vi, "set 2.0 V on channel 0", qvTavrelRemote_ConfigureVoltageLevel(vi, "0", 2.0));
    }
    report(0, "close", qvTavrelRemote_close(vi));
    return 0;
}
