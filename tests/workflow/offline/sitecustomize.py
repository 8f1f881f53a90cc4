"""Lets `snakemake --report` write its report without a network: the scripts
and licence texts it would download are replaced by a placeholder. The report
still embeds every file marked for it, which is what the tests read."""

import requests


class _Placeholder:
    status_code = 200
    text = "/* not downloaded */"


def _get(url, *args, **kwargs):
    return _Placeholder()


requests.get = _get
