// PLACEHOLDER: see cdeps_frame_placeholders.h.
#include "gles/cframe/cdeps_frame_placeholders.h"

// Reports the manager's redraw_pass field as 0 or 1; null gives 0.
int cframe_manager_has_redraw_pass(cframe_manager* manager)
{
    return manager != nullptr && manager->redraw_pass != 0 ? 1 : 0;
}
