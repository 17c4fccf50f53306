"""The tools the stand-in's tool servers offer: their input schemas, the lookups that can
search values for their arguments, and what a live call of each returns.

Not an area of its own (no routes): the tool-server and task areas read it.
"""

import copy

GITHUB_REPOS = [
    ("acme/desktop", "acme/desktop"),
    ("acme/backend", "acme/backend"),
    ("acme/website", "acme/website"),
    ("acme/design-system", "acme/design-system"),
]
COLLABORATORS = [("u_priya", "Priya Raman"), ("u_marco", "Marco Bianchi"), ("u_lena", "Lena Vogt")]
CONTACTS = [
    ("partners@northwind.example", "Northwind design partners"),
    ("lena@acme.example", "Lena Vogt"),
    ("marco@acme.example", "Marco Bianchi"),
]

# tool name -> definition. "lookups" maps an argument to the lookup tools that can
# search values for it, each with its candidates as (value, label).
TOOLS = {
    "create_issue": {
        "server": "github",
        "description": "Create an issue in a repository",
        "schema": {
            "type": "object",
            "properties": {
                "repository": {"type": "string", "description": "owner/name of the repository"},
                "title": {"type": "string", "description": "Issue title"},
                "body": {"type": "string", "description": "Issue text, Markdown"},
                "assignee": {"type": "string", "description": "User the issue is assigned to"},
                "priority": {"type": "string", "enum": ["low", "medium", "high"]},
                "milestone": {"type": "integer", "description": "Milestone number"},
                "estimate_hours": {"type": "number"},
                "labels": {"type": "array", "items": {"type": "string"}},
                "confidential": {"type": "boolean", "description": "Visible to project members only"},
            },
            "required": ["repository", "title"],
        },
        "lookups": {
            "repository": {"search_repositories": GITHUB_REPOS, "list_user_repositories": GITHUB_REPOS[:2]},
            "assignee": {"list_collaborators": COLLABORATORS},
        },
    },
    "send_email": {
        "server": "mail",
        "description": "Send an email from the work account",
        "schema": {
            "type": "object",
            "properties": {
                "to": {"type": "string", "description": "Recipient address"},
                "subject": {"type": "string"},
                "body": {"type": "string"},
                "cc": {"type": "array", "items": {"type": "string"}},
                "urgent": {"type": "boolean"},
            },
            "required": ["to", "subject", "body"],
        },
        "lookups": {"to": {"search_contacts": CONTACTS}, "cc": {"search_contacts": CONTACTS}},
    },
    "search_repositories": {"server": "github", "description": "Find repositories by name", "schema": None},
    "list_collaborators": {"server": "github", "description": "People who can be assigned", "schema": None},
    "search_contacts": {"server": "mail", "description": "Find people in the address book", "schema": None},
}

# Servers whose calls need a sign-in first (the backend holds their tokens).
SIGN_IN_SERVERS = {"github"}

GENERIC_TOOLS = [{"name": "ping", "description": "Check that the server answers"}]
FILESYSTEM_TOOLS = [
    {"name": "read_file", "description": "Read a file"},
    {"name": "write_file", "description": "Write a file"},
    {"name": "list_directory", "description": "List a folder"},
]


def tools_of(server_id):
    """[{name, description}] of a known server, in catalogue order; None for others."""
    listed = [{"name": name, "description": tool["description"]}
              for name, tool in TOOLS.items() if tool["server"] == server_id]
    return listed or None


def discovered_tools(server):
    """What discovery finds on a server record (a known one, or one added by the user)."""
    known = tools_of(server.get("id"))
    if known is not None:
        return known
    words = " ".join([server.get("name") or "", server.get("command") or "", *(server.get("args") or [])]).lower()
    return copy.deepcopy(FILESYSTEM_TOOLS if "filesystem" in words else GENERIC_TOOLS)


def tool(name):
    return TOOLS.get(name)


def lookup_tools(tool_name, field):
    return list((TOOLS.get(tool_name) or {}).get("lookups", {}).get(field, {}))


def candidates(tool_name, field, lookup, query):
    """(value, label) candidates of one lookup, narrowed by the query text."""
    found = (TOOLS.get(tool_name) or {}).get("lookups", {}).get(field, {}).get(lookup, [])
    query = query.lower()
    return [(value, label) for value, label in found if query in value.lower() or query in label.lower()]


def draft_arguments(tool_name, task):
    """The arguments the stand-in's "AI" drafts for a to-do: (arguments, missing, unverified, lookups)."""
    if tool_name == "create_issue":
        arguments = {"title": task["task"], "body": task.get("excerpt") or "", "labels": list(task.get("tags") or []),
                     "priority": "medium"}
        return arguments, ["repository"], ["assignee"], [{"tool": "search_repositories", "ok": True},
                                                         {"tool": "list_collaborators", "ok": False}]
    if tool_name == "send_email":
        arguments = {"subject": task["task"], "body": task.get("excerpt") or ""}
        return arguments, ["to"], [], [{"tool": "search_contacts", "ok": True}]
    return {}, [], [], []


def missing_required(tool_name, arguments):
    schema = (TOOLS.get(tool_name) or {}).get("schema") or {}
    return [name for name in schema.get("required", [])
            if arguments.get(name) is None or (isinstance(arguments.get(name), str) and not arguments[name].strip())]


def live_outcome(tool_name, arguments, number):
    """The result of a live call: {headline, fields, url}."""
    if tool_name == "create_issue":
        repo = arguments["repository"]
        return {"headline": f"Created issue #{number} in {repo}",
                "fields": {"repository": repo, "title": arguments["title"]},
                "url": f"https://github.example/{repo}/issues/{number}"}
    if tool_name == "send_email":
        return {"headline": f"Sent email to {arguments['to']}",
                "fields": {"to": arguments["to"], "subject": arguments["subject"]}, "url": ""}
    return {"headline": f"Called {tool_name}", "fields": dict(arguments), "url": ""}
