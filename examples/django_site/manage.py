#!/usr/bin/env python
"""The example Django site: `python manage.py runserver`, then open http://127.0.0.1:8000/.

Needs Django (pip install 'vesk-core[django]') and a Redis server: $VESK_URL, else
redis://127.0.0.1:6379/0.
"""

import os
import sys

if __name__ == "__main__":
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "site_settings")
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)
