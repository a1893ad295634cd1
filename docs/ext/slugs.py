"""An MkDocs hook (mkdocs.yml's hooks): heading ids that never begin with a digit.

The theme's scripts look each id of the table of contents up as a CSS selector, and
"#010-unreleased" (the changelog's "[0.1.0] - Unreleased") is none: such an id gets a
"v" in front, as a version's heading reads.  Every other id stays the toc extension's.
"""

from markdown.extensions.toc import slugify


def heading_id(value, separator):
    slug = slugify(value, separator)
    return "v" + slug if slug[:1].isdigit() else slug


def on_config(config):
    config.mdx_configs.setdefault("toc", {})["slugify"] = heading_id
    return config
