// The queue settings card: the selected queue's cached settings, read-only. It loads nothing.
import type { ReactNode } from 'react';
import { Clock, Hourglass, Inbox, Settings, Skull, X } from 'lucide-react';
import type { QueueRecord } from '../../bridge/records';
import { BoundedText } from '../../components/ui/BoundedText';
import { Button } from '../../components/ui/Button';
import { Card, CardBody } from '../../components/ui/Card';
import { Chip } from '../../components/ui/Chip';
import { Dialog, DialogBody, DialogHeader, DialogTitle } from '../../components/ui/Dialog';
import { messageCountText, processingTimeText, retentionText } from './settingsText';

export interface QueueSettingsDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  queue: QueueRecord | null;
  isDeadLetterQueue(name: string): boolean;
}

export function QueueSettingsDialog({ open, onOpenChange, queue, isDeadLetterQueue }: QueueSettingsDialogProps) {
  if (queue === null) return null;
  return (
    <Dialog open={open} onOpenChange={onOpenChange} size="2xl">
      <DialogHeader>
        <div className="flex min-w-0 items-center gap-3">
          <Settings aria-hidden="true" className="size-5 shrink-0 text-secondary" />
          <DialogTitle className="truncate font-semibold">Queue Settings</DialogTitle>
        </div>
        <Button variant="light" size="sm" iconOnly aria-label="Close queue settings" onClick={() => onOpenChange(false)}>
          <X aria-hidden="true" className="size-4" />
        </Button>
      </DialogHeader>
      <DialogBody className="flex flex-col gap-4">
        <Card>
          <CardBody className="flex flex-col gap-2">
            <div className="flex flex-wrap items-center gap-2">
              <h3 className="min-w-0 text-subheading font-semibold break-all text-foreground">
                <BoundedText text={queue.name} />
              </h3>
              <Chip color={queue.queue_type === 'FIFO' ? 'secondary' : 'primary'}>{queue.queue_type}</Chip>
              {isDeadLetterQueue(queue.name) && <Chip color="warning">DLQ</Chip>}
            </div>
            <p className="font-mono text-detail break-all text-tertiary">
              <BoundedText text={queue.url} />
            </p>
          </CardBody>
        </Card>
        <Card>
          <CardBody className="flex flex-col gap-1">
            <h3 className="mb-2 text-control font-semibold text-foreground">Queue configuration</h3>
            <SettingRow
              icon={<Inbox aria-hidden="true" className="size-4" />}
              label="Visible messages"
              caption="Messages available for processing"
              value={messageCountText(queue.approximate_message_count)}
            />
            <SettingRow
              icon={<Clock aria-hidden="true" className="size-4" />}
              label="Processing time"
              caption="How long a message stays hidden after being received"
              value={processingTimeText(queue.visibility_timeout)}
            />
            <SettingRow
              icon={<Hourglass aria-hidden="true" className="size-4" />}
              label="Message lifetime"
              caption="How long messages are kept before automatic deletion"
              value={retentionText(queue.message_retention_period)}
            />
            {queue.dead_letter_queue && (
              <SettingRow
                icon={<Skull aria-hidden="true" className="size-4" />}
                label="Dead letter queue"
                caption="Where failed messages are sent"
                value={queue.dead_letter_queue}
              />
            )}
          </CardBody>
        </Card>
      </DialogBody>
    </Dialog>
  );
}

function SettingRow({ icon, label, caption, value }: { icon: ReactNode; label: string; caption: string; value: string }) {
  return (
    <div className="flex items-center gap-3 rounded-2 px-2 py-2" role="group" aria-label={label}>
      <span className="flex size-8 shrink-0 items-center justify-center rounded-2 border border-edge-subtle bg-raised text-secondary">
        {icon}
      </span>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-control font-medium text-foreground">{label}</span>
        <span className="text-caption text-tertiary">{caption}</span>
      </div>
      <span className="shrink-0 font-mono text-control text-foreground" data-setting-value>
        {value}
      </span>
    </div>
  );
}
