/*
 * Overrides only the ATK role on the view's accessible; without an accessible, nothing happens.
 */
#include "a11y/focus_stop.hpp"

#include <atk/atk.h>

namespace host {

void hide_focus_stop(GtkWidget* view) {
    AtkObject* accessible = gtk_widget_get_accessible(view);
    if (accessible) atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
}

}  // namespace host
