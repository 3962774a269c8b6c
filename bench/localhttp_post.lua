-- wrk script: POST /print with the job given in LOCALHTTP_JOB (see localhttp_load.py).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("LOCALHTTP_JOB")
