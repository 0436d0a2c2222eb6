#include "agent/check_state.h"

namespace agent {

void checkState() {
  // Nothing to check yet: the USB scan and the enrolment steps come here.
}

}  // namespace agent
