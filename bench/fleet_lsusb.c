/* Stand-in lsusb for the fleet run: lists one device, given in the
 * environment as TILLNEX_FLEET_USB="vid:pid product name", at the cost of
 * little more than an exec, so that hundreds of agents checking every five
 * seconds measure the agent and not the listing. Understands the forms the
 * agent uses: no arguments (the listing), "-d vid:pid" (exit 1 and no output
 * when absent) and "-v -d vid:pid" (with an iProduct line). Plain C and
 * linked statically on purpose: no C++ runtime to load. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* device = getenv("TILLNEX_FLEET_USB");
  if (device == NULL || strlen(device) < 9 || device[4] != ':') return 0; /* an empty bus */
  char id[10];
  memcpy(id, device, 9);
  id[9] = '\0';
  const char* name = device[9] == ' ' ? device + 10 : "";

  int verbose = 0;
  const char* wanted = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-v") == 0) verbose = 1;
    if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) wanted = argv[++i];
  }
  if (wanted != NULL && strcmp(wanted, id) != 0) return 1;
  if (verbose) {
    printf("\nBus 001 Device 002: ID %s %s\nDevice Descriptor:\n  idVendor           0x%.4s\n"
           "  iProduct                2 %s\n",
           id, name, id, name);
  } else {
    printf("Bus 001 Device 002: ID %s %s\n", id, name);
  }
  return 0;
}
