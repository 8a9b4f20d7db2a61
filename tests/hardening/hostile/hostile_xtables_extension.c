/* An iptables extension a user would plant in a folder of their own and
   name with XTABLES_LIBDIR; installed under the names of the extensions the
   interception rules use. */
#include "report_on_load.h"
