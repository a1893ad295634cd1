"""The documentation site's check: no page refers to another host (the site is read offline)."""
import re
from html.parser import HTMLParser

URL_ATTRIBUTES = {"src", "href", "srcset", "poster", "action", "formaction", "data", "xlink:href"}
CSS_URL = re.compile(r"""url\(\s*['"]?([^'")\s]+)|@import\s+['"]([^'"]+)""")


def other_host(url):
    """Whether url names a host (a scheme or //), as opposed to a path in the site or data:."""
    url = url.strip()
    return bool(re.match(r"(//|[a-z][a-z0-9+.-]*:)", url, re.I)) and not url.lower().startswith(("data:", "#"))


def references_elsewhere(site):
    """Every reference of the built site to another host, as 'page: reference'."""

    found = []

    class Page(HTMLParser):
        def handle_starttag(self, tag, attrs):
            for name, value in attrs:
                urls = [u.split()[0] for u in (value or "").split(",") if u.strip()] if name == "srcset" else [value or ""]
                if name in URL_ATTRIBUTES:
                    found.extend("%s: <%s %s=%s>" % (page, tag, name, u) for u in urls if other_host(u))
                elif name == "style":
                    found.extend("%s: <%s style> %s" % (page, tag, u) for m in CSS_URL.finditer(value or "")
                                 for u in m.groups() if u and other_host(u))

    for path in sorted(site.rglob("*")):
        page = path.relative_to(site)
        if path.suffix == ".html":
            Page().feed(path.read_text(encoding="utf-8"))
        elif path.suffix == ".css":
            found.extend("%s: %s" % (page, u) for m in CSS_URL.finditer(path.read_text(encoding="utf-8"))
                         for u in m.groups() if u and other_host(u))
    return found

